// A capture taken through a scripted camera proxy: the alert of every result and image status,
// the capture types, the white balance handed to the camera, a shown capture that becomes the
// current file with everything the new file is given, the automatic crop of stitched backs, the
// dark-preview report, the failures and the service-key overrides.
#include "ExternalProgram.h"
#include "FlowTestCamera.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "ScriptedCameraProxy.h"
#include "TestHome.h"
#include "TestMessageFactory.h"
#include "UCameraPixelCorrection.h"
#include "UCaptureFlow.h"
#include "UCaptureGenerator.h"
#include "UColorTempConversion.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UPreferences.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "UServiceKeyFile.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UMetaCollection.h"
#include "UDustPoint.h"
#include "UThumbnailHandlerMacNG.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const CDateTime kNow(2026, 12, 14, 9, 41, 7, 0);

// The global preferences of a test.
class CScopedPreferences {
public:
    CScopedPreferences() : fSaved(gPreferences) { gPreferences = &fPreferences; }
    ~CScopedPreferences() { gPreferences = fSaved; }
    CPreferences fPreferences;

private:
    CPreferences* fSaved;
};

// The browser model of the capture folder, with what the flow asks of it recorded.
class CArrivalBrowser : public CThumbnailHandlerMacNG {
public:
    void SetFolder(const std::string& path) { fCurrentFolder = CFileSpec(path.c_str()); }
    int64_t GetFolderFreeSpace() override { return fFreeThousands; }
    void UpdateThumbnail(const CFileSpec& spec, bool dontRead, bool dontCreate) override
    {
        fThumbnails.push_back(spec.ActualName(true) + (dontRead ? " 1" : " 0") + (dontCreate ? " 1" : " 0"));
    }
    void SetCurrentMark(const CFileSpec& spec) override { fMarks.push_back(spec.ActualName(true)); }
    int32_t UnsubscribeFolder() override
    {
        fWatching.push_back("off");
        return 1;
    }
    void SubscribeFolder() override { fWatching.push_back("on"); }

    int64_t fFreeThousands = 50000000;
    std::vector<std::string> fThumbnails, fMarks, fWatching;
};

// The flow with its caches, a fixed clock and its own progress; whether a capture may be shown
// is the test's, and the files it reports are recorded.
class CArrivalFlow : public CCaptureFlow {
public:
    CArrivalFlow(CImageData* imageData, CCameraProxy* proxy, CThumbnailHandler* browser)
        : CCaptureFlow(imageData, nullptr, proxy, browser)
    {
        SetOwnedTaskManager(new COneProcessorManager);
        CreateCaches();
        SetProgress(&fOwnProgress);
        browser->SetCaptureFlow(this);
    }
    ~CArrivalFlow() override { SetProgress(nullptr); }
    bool CanShowCaptureAlert() override { return fMayShow; }
    CDateTime GetCurrentDateTime() override { return kNow; }
    void OpenFile(const CFileSpec& file) override { fOpened.push_back(file.GetPath()); }
    void RefreshBrowser(int32_t, bool) override { ++fRefreshes; }

    void SetCaptureGPS(const tGPSHelperData& fix) { fCaptureGPS = fix; }
    void SetCameraBusy(bool busy) { fCameraBusy = busy; }
    void SetLastCaptureType(int32_t type) { fCaptureType = type; }
    bool TypeThree() const { return fTypeThreeCapture; }
    const CSourceInfo* CurrentSource() const { return fCurrentSource.get(); }
    const CImageSetting* DefaultSetting() const { return fDefaultSetting.get(); }
    bool HasLensCorrection() const { return fLensCorrection != nullptr; }
    uint64_t LastCaptureId() const { return fLastCaptureId; }
    int32_t PreviewTemperature() const { return fPreviewColorTemperature; }
    int32_t SensorType() const { return fSensorType; }
    int32_t SensorVariant() const { return fSensorVariant; }
    int32_t ImageWidth() const { return fImageWidth; }
    int32_t ImageHeight() const { return fImageHeight; }
    int32_t CurrentPreviewWidth() const { return fCurrentPreviewWidth; }
    int32_t CurrentPreviewHeight() const { return fCurrentPreviewHeight; }
    const Matrix3x1& CurrentWhiteGains() const { return fCurrentWhiteGains; }

    bool fMayShow = false;
    int32_t fRefreshes = 0;
    std::vector<std::string> fOpened;
    CProgress fOwnProgress;
};

// A small generated capture as the back hands it over.
std::vector<uint8_t> CaptureBytes(const sCaptureParameters& p)
{
    sCaptureResult result;
    std::string why;
    EXPECT_EQ(MakeCapture(p, result, &why), 0) << why;
    return result.fBytes;
}

sCaptureParameters SmallCapture(int32_t sensorType = 6)
{
    sCaptureParameters p;
    p.fSensorType = sensorType;
    p.fSerial = 81234;
    p.fWidth = 400;
    p.fHeight = 300;
    p.fRotation = 0;
    p.fCalibration = "full";
    p.fPreviewSubIfd = true;
    p.fKeepSamples = false;
    return p;
}

// One capture setup: the catalogue (keys as texts), the image data with its adjustments, the
// scripted proxy, the browser model of a capture folder and the flow over them.
struct sArrival {
    sArrival() : fFlow(&fImageData, &fProxy, &fBrowser)
    {
        fImageData.SetImageCorrection(&fCorrection);
        fImageData.SetImageDescription(&fDescription);
        fImageData.CreatePreviewBuffer();
        fFolder = NewScratchFolder();
        fBrowser.SetFolder(fFolder);
        fProxy.SetIdentity(6, 0, 20);
        // Each alert's text is its key, so that every alert tells which it is.
        for (int32_t index = 0; index < 15; ++index)
            fCatalogue.AddText("CaptureError#" + std::to_string(index), "CaptureError#" + std::to_string(index));
        for (int32_t index = 0; index < 4; ++index)
            fCatalogue.AddText("ImageStatus#" + std::to_string(index), "ImageStatus#" + std::to_string(index));
    }
    ~sArrival() { fImageData.SetCameraPixelCorrection(nullptr); }
    int32_t Capture(int32_t type = 0)
    {
        fShown = false;
        return fFlow.Capture(type, &fShown);
    }
    std::string Path(const std::string& name) const { return fFolder + "/" + name; }
    // The capture's own name: the camera writes it under a hidden one beside it.
    std::string CapturePath(size_t call = 0) const
    {
        const fs::path handed(fProxy.fCaptures.at(call).fPath);
        return (handed.parent_path() / handed.filename().string().substr(1)).string();
    }

    CInstalledDebugManager<> fDebug;
    CScopedPreferences fPreferences;
    CTestMessageFactory fCatalogue;
    std::string fFolder;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fImageData;
    CScriptedCameraProxy fProxy;
    CArrivalBrowser fBrowser;
    CArrivalFlow fFlow;
    bool fShown = false;
};

// Gives every directory of the TIFF file of `width` x `height` pixels (IFD0's chain and the
// sub-directories of tag 330) the size `newWidth` x `newHeight`, in place; how many it changed.
int32_t ClaimSize(const std::string& path, int32_t width, int32_t height, uint32_t newWidth, uint32_t newHeight)
{
    std::vector<uint8_t> bytes = WholeFileBytes(path);
    if (bytes.size() < 8)
        return 0;
    const bool big = bytes[0] == 'M';
    auto get = [&](size_t at, int32_t size) -> uint32_t {
        uint32_t value = 0;
        for (int32_t i = 0; i < size && at + size_t(i) < bytes.size(); ++i)
            value |= uint32_t(bytes[at + size_t(i)]) << (8 * (big ? size - 1 - i : i));
        return value;
    };
    auto put = [&](size_t at, int32_t size, uint32_t value) {
        for (int32_t i = 0; i < size; ++i)
            bytes[at + size_t(i)] = uint8_t(value >> (8 * (big ? size - 1 - i : i)));
    };
    int32_t changed = 0;
    std::vector<uint32_t> pending = {get(4, 4)};
    std::vector<uint32_t> seen;
    while (!pending.empty()) {
        const uint32_t ifd = pending.back();
        pending.pop_back();
        if (ifd == 0 || ifd + 2 > bytes.size() || std::find(seen.begin(), seen.end(), ifd) != seen.end())
            continue;
        seen.push_back(ifd);
        const uint32_t count = get(ifd, 2);
        size_t widthAt = 0, heightAt = 0;
        int32_t widthSize = 0, heightSize = 0;
        for (uint32_t e = 0; e < count; ++e) {
            const size_t entry = ifd + 2 + 12 * size_t(e);
            if (entry + 12 > bytes.size())
                break;
            const uint32_t tag = get(entry, 2), type = get(entry + 2, 2), n = get(entry + 4, 4);
            const int32_t size = type == 3 ? 2 : 4;
            if (tag == 256) {
                widthAt = entry + 8;
                widthSize = size;
            } else if (tag == 257) {
                heightAt = entry + 8;
                heightSize = size;
            } else if (tag == 330) {
                if (n == 1)
                    pending.push_back(get(entry + 8, 4));
                else
                    for (uint32_t k = 0; k < n; ++k)
                        pending.push_back(get(get(entry + 8, 4) + 4 * k, 4));
            }
        }
        pending.push_back(get(ifd + 2 + 12 * size_t(count), 4));
        if (widthAt && heightAt && get(widthAt, widthSize) == uint32_t(width) &&
            get(heightAt, heightSize) == uint32_t(height)) {
            put(widthAt, widthSize, newWidth);
            put(heightAt, heightSize, newHeight);
            ++changed;
        }
    }
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return changed;
}

std::string Key(const std::string& group, int32_t number)
{
    return group + "#" + std::to_string(number - 1);
}

}   // namespace

// Every result from -26 to 3 and every image status from 7 to 15: the one alert (or none) and
// the result handed back; and the two tables of stored numbers as they are kept.
TEST(CaptureArrival, EachResultAndImageStatusGivesItsOneAlert)
{
    const std::vector<int32_t> statusNumbers = {2, 1, 0, 0, 0, 3, 4};
    for (int32_t status = 7; status <= 15; ++status)
        EXPECT_EQ(CCaptureFlow::GetImageStatusNumber(status),
                  status >= 8 && status <= 14 ? statusNumbers[size_t(status - 8)] : 0)
            << status;
    const std::vector<int32_t> errorNumbers = {15, 14, 0, 0, 0, 0, 0, 9, 8, 0, 12, 0, 0, 0,
                                               0,  7,  6, 0, 5, 4, 3, 2, 11, 1, 0, 0, 10};
    for (int32_t result = -26; result <= 3; ++result)
        EXPECT_EQ(CCaptureFlow::GetCaptureErrorNumber(result),
                  result >= -24 && result <= 2 ? errorNumbers[size_t(result + 24)] : 0)
            << result;

    // The alert each result shows, by the flow's capture.
    const std::map<int32_t, std::string> alerts = {
        {-24, "CaptureError#14"}, {-23, "CaptureError#13"}, {-17, "CaptureError#8"}, {-14, "CaptureError#11"},
        {-8, "CaptureError#5"},   {-6, "CaptureError#4"},   {-5, "CaptureError#3"},  {-3, "CaptureError#1"},
        {-2, "CaptureError#10"},  {-1, "CaptureError#0"},   {2, "CaptureError#9"},   {-9, "CaptureError#6"}};
    for (const bool busy : {false, true})
        for (int32_t result = -26; result <= 3; ++result) {
            SCOPED_TRACE(testing::Message() << "result " << result << (busy ? " busy" : ""));
            sArrival s;
            s.fFlow.SetCameraBusy(busy);
            s.fProxy.fResult = result;
            const int32_t answer = s.Capture();
            std::vector<std::string> expected;
            int32_t expectedAnswer = result;
            if (result == -4) {
                expected = {busy ? "CaptureError#2" : "CaptureError#7"};
                expectedAnswer = busy ? -4 : -16;
            } else if (alerts.count(result)) {
                expected = {alerts.at(result)};
            }
            EXPECT_EQ(answer, expectedAnswer);
            EXPECT_EQ(s.fCatalogue.fAlerts, expected);
            EXPECT_EQ(s.fProxy.CountOf("EndCaptureTiming"), 1u);
        }

    // A capture that succeeded with an image status.
    for (int32_t status = 7; status <= 15; ++status) {
        SCOPED_TRACE(testing::Message() << "status " << status);
        sArrival s;
        s.fProxy.fImageStatus = status;
        EXPECT_EQ(s.Capture(), 0);
        const int32_t number = CCaptureFlow::GetImageStatusNumber(status);
        EXPECT_EQ(s.fCatalogue.fAlerts,
                  number ? std::vector<std::string>{Key("ImageStatus", number)} : std::vector<std::string>{});
    }

    // The catalogue has a text of its own for each image status alert.
    CTestMessageFactory catalogue;
    catalogue.fEnglishFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
    catalogue.LoadTables();
    for (int32_t index = 0; index < 4; ++index) {
        const std::string text = catalogue.GetString("ImageStatus", index);
        EXPECT_NE(text, "ImageStatus#" + std::to_string(index));
        EXPECT_FALSE(text.empty());
    }
}

// "ForceMicro" turns only a multi-shot request into another type; a preview capture reaches the
// proxy as a single shot with the flow's progress; the crop goes when the capture changes to or
// from a micro-shot or six-shot.
TEST(CaptureArrival, CaptureTypesAndTheCropTheyKeep)
{
    const struct {
        double fForce;   // 0: no key
        int32_t fType;
        int32_t fHanded;
    } forced[] = {{6, 1, 7}, {16, 1, 2}, {5, 1, 1}, {0, 1, 1}, {6, 0, 0}, {6, 2, 2}, {16, 7, 7}, {6, 3, 0}};
    for (const auto& c : forced) {
        SCOPED_TRACE(testing::Message() << "ForceMicro " << c.fForce << " type " << c.fType);
        sArrival s;
        std::string key = "ForceMicro";
        if (c.fForce != 0)
            gDebugManager->SetKey(key, false, c.fForce);
        s.fProxy.fResult = -16;
        s.Capture(c.fType);
        ASSERT_EQ(s.fProxy.fCaptures.size(), 1u);
        EXPECT_EQ(s.fProxy.fCaptures[0].fType, c.fHanded);
        EXPECT_EQ(s.fFlow.GetCaptureType(), c.fHanded == 0 && c.fType == 3 ? 3 : c.fHanded);
        EXPECT_EQ(s.fFlow.TypeThree(), c.fType == 3);
        EXPECT_EQ(s.fProxy.fCaptures[0].fProgress, s.fFlow.GetProgress());
        EXPECT_EQ(s.fProxy.fCaptures[0].fValue, int32_t(gPreferences->GetFlashDelay()));
    }

    // The crop of the shown adjustments through a row of captures.
    const struct {
        std::vector<int32_t> fTypes;
        bool fKept;
    } rows[] = {{{0, 2}, false}, {{2, 2}, true}, {{7, 0}, false}, {{0, 0}, true}, {{0, 1}, true}, {{2, 7}, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "types " << row.fTypes[0] << " then " << row.fTypes[1]);
        sArrival s;
        s.fProxy.fResult = -16;
        s.Capture(row.fTypes[0]);
        s.fDescription.SetCropEdges(1, 2, 3, 4);
        s.Capture(row.fTypes[1]);
        EXPECT_EQ(s.fDescription.GetCropRight(), row.fKept ? 3.0f : 0.0f);
        EXPECT_EQ(s.fDescription.GetCropBottom(), row.fKept ? 4.0f : 0.0f);
    }
}

// The white balance the camera is handed before the capture, and the one measured on its
// preview afterwards.
TEST(CaptureArrival, WhiteBalanceHandedToTheCamera)
{
    const struct {
        int32_t fTemperature;
        double fTint;
        double fStored[3];
        const char* fExpect;   // "stored", "5000" or "correction"
    } cases[] = {
        {0, 0, {1.8, 1.0, 1.4}, "stored"},
        {0, 0, {0.1, 1.0, 1.4}, "stored"},
        {0, 0, {0.09, 1.0, 1.4}, "5000"},
        {0, 0, {0, 0, 0}, "5000"},
        {6500, 12, {1.8, 1.0, 1.4}, "correction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fTemperature << " " << c.fStored[0] << " " << c.fExpect);
        sArrival s;
        s.fCorrection.SetColorTemperature(c.fTemperature);
        s.fCorrection.SetTint(c.fTint);
        gPreferences->SetCameraGains(c.fStored[0], c.fStored[1], c.fStored[2]);
        s.fProxy.fResult = -16;
        s.Capture();
        CCameraPixelCorrection reference(6, 0);
        if (std::string(c.fExpect) == "stored")
            reference.SetGains(c.fStored[0], c.fStored[1], c.fStored[2]);
        else if (std::string(c.fExpect) == "5000")
            reference.SetColorTemperature(5000, false, 0);
        else
            reference.SetColorTemperature(c.fTemperature, false, c.fTint);
        const Matrix3x1& handed = s.fFlow.GetPixelCorrection()->GetGains();
        double stored[3];
        gPreferences->GetCameraGains(stored[0], stored[1], stored[2]);
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(handed[k], reference.GetGains()[k], 1e-9);
            EXPECT_EQ(s.fProxy.fBalance[k], handed[k]);
            EXPECT_EQ(stored[k], handed[k]);
        }
    }

    // A balance the camera measured becomes the adjustments' temperature and tint.
    sArrival s;
    s.fCorrection.SetColorTemperature(5500);
    s.fProxy.fMeasured = true;
    s.fProxy.fMeasuredBalance[0] = 2.1;
    s.fProxy.fMeasuredBalance[1] = 1.0;
    s.fProxy.fMeasuredBalance[2] = 1.3;
    s.fProxy.fResult = -16;
    s.Capture();
    int32_t temperature = 0;
    double tint = 0;
    CColorTempConversion(6, 0).GainsToTemperature(temperature, tint, false, 2.1, 1.0, 1.3);
    EXPECT_EQ(s.fCorrection.GetColorTemperature(), temperature);
    EXPECT_DOUBLE_EQ(s.fCorrection.GetTint(), tint);
    EXPECT_NE(temperature, 5500);
}

// The setting a capture is stored with: the shown adjustments under the preset's name ("+" when
// they were changed), dated now like the capture, and the default approval for backs up to 14.
TEST(CaptureArrival, TheCaptureSetting)
{
    const struct {
        int32_t fBackType;
        int16_t fLevel;
        bool fModified;
        bool fSetApproval;
        const char* fName;
        int32_t fApproval;
    } cases[] = {
        // -1: the document keeps its own level.
        {14, 2, false, true, "Portrait", 2}, {14, 3, true, true, "Portrait+", 0}, {20, 2, false, true, "Portrait", -1},
        {14, 2, false, false, "Portrait", -1}, {1, 0, true, true, "Portrait+", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "back " << c.fBackType << " level " << c.fLevel << " modified " << c.fModified);
        sArrival s;
        CSetupHandler handler(&s.fFlow);
        CSetupHandler* const saved = gSetupHandler;
        gSetupHandler = &handler;
        const int32_t id = handler.AddItem(CFileSpec("/presets/Portrait.xml"), "Portrait", handler.GetUserFolder(),
                                           gStreamFactory->NewKeyCoder(nullptr, 0));
        s.fCorrection.SetColorTemperature(5600);
        s.fImageData.ApplySetupToImageData(id, &s.fCorrection, &s.fDescription);
        if (c.fModified)
            s.fCorrection.SetColorTemperature(7300);
        s.fProxy.SetIdentity(6, 0, c.fBackType);
        gPreferences->SetDefaultApprovalLevel(c.fLevel);
        CRawImageFile document(CFileSpec(s.Path("new.vxf").c_str()), true, 0);
        const int32_t own = document.GetApproval();
        s.fFlow.RecordCaptureSetting(&document, c.fSetApproval);
        ASSERT_EQ(document.GetSettingCount(), 1);
        EXPECT_EQ(document.GetCurrentSettingIndex(), 0);
        const auto* entry = dynamic_cast<const CHistoryEntry*>(document.GetSetting(0));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->GetAction(), 1);
        EXPECT_EQ(entry->GetName(), c.fName);
        EXPECT_EQ(entry->GetInfo(), s.fImageData.GetDisplayName(true));
        EXPECT_EQ(entry->GetImageCorrection()->GetColorTemperature(), c.fModified ? 7300 : 5600);
        EXPECT_TRUE(entry->GetCreated() == kNow);
        EXPECT_TRUE(document.GetCaptureDate() == kNow);
        EXPECT_EQ(document.GetApproval(), c.fApproval < 0 ? own : c.fApproval);
        gSetupHandler = saved;
    }
}

// Dust points of the shown adjustments are kept to the new file: those of another back go.
TEST(CaptureArrival, DustPointsFollowTheNewFile)
{
    const std::vector<uint8_t> bytes = CaptureBytes(SmallCapture());
    std::string serial;
    {
        sArrival s;
        s.fProxy.fCaptureBytes = bytes;
        ASSERT_EQ(s.Capture(), 0);
        CRawImageFile document(CFileSpec(s.CapturePath().c_str()), false, 0);
        ASSERT_NE(document.GetSourceInfo(), nullptr);
        serial = GetBackSerialNumberString(document.GetSourceInfo()->GetCaptureInfo());
        ASSERT_FALSE(serial.empty());
    }
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "same back" : "another back");
        sArrival s;
        s.fProxy.fCaptureBytes = bytes;
        s.fFlow.fMayShow = true;
        s.fCorrection.GetDustPoints().assign(1, CDustPoint(0, 100, 80, 6, 1));
        s.fCorrection.SetDustSerialNumber(same ? serial : "X-0000");
        ASSERT_EQ(s.Capture(), 0);
        EXPECT_EQ(s.fCorrection.GetDustPoints().size(), same ? 1u : 0u);
        CRawImageFile document(CFileSpec(s.CapturePath().c_str()), false, 0);
        EXPECT_EQ(document.GetSetting(0)->GetImageCorrection()->GetDustPoints().size(), same ? 1u : 0u);
    }
}

// A capture to be shown becomes the current file: its file carries the capture setting, the
// dates, the approval, the film curve, the GPS fix, the source record, the corrected preview and
// the 8-bit preview;
// the flow holds it with its record, sizes, gains and cached preview.
TEST(CaptureArrival, AShownCaptureBecomesTheCurrentFile)
{
    sArrival s;
    s.fProxy.fCaptureBytes = CaptureBytes(SmallCapture());
    s.fFlow.fMayShow = true;
    s.fCorrection.SetFilmCurve(4);
    s.fCorrection.SetColorTemperature(5200);
    gPreferences->SetDefaultApprovalLevel(3);
    tGPSHelperData fix;
    fix.fValid = true;
    fix.fLatitude.SetDecimal(47.5, 'a');
    fix.fLongitude.SetDecimal(-8.25, 'o');
    fix.fAltitude = 412;
    s.fFlow.SetCaptureGPS(fix);

    EXPECT_EQ(s.Capture(0), 0);
    EXPECT_EQ(s.fProxy.fImportError, "");
    EXPECT_TRUE(s.fShown);
    EXPECT_EQ(s.fCatalogue.fAlerts, std::vector<std::string>{});
    ASSERT_EQ(s.fProxy.fCaptures.size(), 1u);
    const std::string path = s.CapturePath();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(s.fFlow.GetCurrentFileSpec().GetPath(), path);
    EXPECT_EQ(s.fFlow.fOpened, std::vector<std::string>{path});
    EXPECT_EQ(s.fProxy.CountOf("EndCaptureTiming"), 1u);
    EXPECT_EQ(s.fBrowser.fWatching, (std::vector<std::string>{"off", "on"}));
    EXPECT_EQ(s.fBrowser.fMarks, std::vector<std::string>{fs::path(path).filename().string()});
    EXPECT_EQ(s.fBrowser.fThumbnails, std::vector<std::string>{fs::path(path).filename().string() + " 0 0"});
    EXPECT_EQ(s.fFlow.fRefreshes, 1);

    // The file.
    {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_EQ(document.GetSettingCount(), 1);
        const auto* entry = dynamic_cast<const CHistoryEntry*>(document.GetSetting(0));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->GetAction(), 1);
        EXPECT_TRUE(entry->GetCreated() == kNow);
        EXPECT_EQ(entry->GetImageCorrection()->GetColorTemperature(), 5200);
        EXPECT_EQ(document.GetApproval(), 0);
        EXPECT_EQ(document.GetFilmCurve(), 2);
        ASSERT_NE(document.GetSourceInfo(), nullptr);
        ASSERT_NE(document.GetSourceInfo()->GetCaptureInfo(), nullptr);
        EXPECT_EQ(document.GetSourceInfo()->GetCaptureInfo()->GetFilmCurve(), 2);
        int32_t w = 0x7FFF, h = 0x7FFF;
        bool marked = false;
        EXPECT_EQ(document.ReadUngainedPreview(nullptr, w, h, marked, false, false), 0);
        EXPECT_EQ(w, s.fFlow.CurrentPreviewWidth());
        EXPECT_EQ(h, s.fFlow.CurrentPreviewHeight());
        EXPECT_GT(w, 0);
        EXPECT_TRUE(document.GetPreviewGainFlag());
        // The converted capture came with its 16-bit preview alone: the 8-bit preview that the
        // exports read (the DNG's preview, the fast preview) is rendered at its size.
        int32_t pw = 0, ph = 0;
        EXPECT_TRUE(document.GetPreviewSize(false, pw, ph));
        EXPECT_EQ(pw, w);
        EXPECT_EQ(ph, h);
        std::vector<uint8_t> pixels(size_t(std::max(pw, 0)) * size_t(std::max(ph, 0)) * 3);
        EXPECT_EQ(document.ReadPreview(pixels.data(), pw, ph), 0);
        EXPECT_NE(std::count(pixels.begin(), pixels.end(), uint8_t(0)), std::ptrdiff_t(pixels.size()));
    }
    if (HasProgram("exiftool")) {
        const auto tags = ExiftoolTags(path);
        ASSERT_TRUE(tags.count("GPS:GPSLatitude")) << "no GPS directory";
        EXPECT_NEAR(std::stod(tags.at("GPS:GPSLatitude")), 47.5, 1e-4);
        EXPECT_NEAR(std::stod(tags.at("GPS:GPSLongitude")), 8.25, 1e-4);
        EXPECT_EQ(tags.at("GPS:GPSLongitudeRef"), "W");
    }

    // The flow.
    ASSERT_NE(s.fFlow.CurrentSource(), nullptr);
    EXPECT_EQ(s.fFlow.GetCaptureSource(), nullptr);
    EXPECT_EQ(s.fFlow.GetCurrentFileKind(), 1);
    EXPECT_TRUE(s.fFlow.IsCapturePending());
    EXPECT_EQ(s.fFlow.SensorType(), 6);
    EXPECT_EQ(s.fFlow.ImageWidth(), 900);
    EXPECT_EQ(s.fFlow.ImageHeight(), 600);
    EXPECT_EQ(s.fFlow.PreviewTemperature(), 0);
    EXPECT_NE(s.fFlow.DefaultSetting(), nullptr);
    EXPECT_TRUE(s.fFlow.HasLensCorrection());
    EXPECT_NE(s.fFlow.LastCaptureId(), 0u);
    EXPECT_EQ(s.fFlow.GetCurrentSettingIndex(), 0);
    for (int32_t k = 0; k < 3; ++k)
        EXPECT_EQ(s.fFlow.CurrentWhiteGains()[k], s.fFlow.GetPixelCorrection()->GetGains()[k]);
    uint32_t cw = 0, ch = 0;
    int32_t tag = -1;
    EXPECT_EQ(s.fFlow.GetPreviewCache()->GetItem(path, &cw, &ch, nullptr, &tag), 0);
    EXPECT_EQ(int32_t(cw), s.fFlow.CurrentPreviewWidth());
    EXPECT_EQ(tag, 1);
    EXPECT_EQ(s.fProxy.fPreviewModes.back(), 2);
}

// A capture that is not shown is reported as a written file unless the proxy hid it; its KV file
// is reported when the proxy wrote one; the fix comes from the proxy's stack when it has one.
TEST(CaptureArrival, CapturesNotShownAndTheProxysGPSAndKVFile)
{
    const std::vector<uint8_t> bytes = CaptureBytes(SmallCapture());
    for (const bool hide : {false, true}) {
        sArrival s;
        s.fProxy.fCaptureBytes = bytes;
        s.fProxy.fHidePreview = hide;
        s.fProxy.fKVStatus = 0x00C80004;
        s.fProxy.fUseGPSStack = true;
        s.fProxy.PushFix(10.5, 20.25, 5);
        s.fProxy.PushFix(11.5, 21.25, 5);
        s.fCorrection.SetFilmCurve(6);
        TakeLogEntries();
        EXPECT_EQ(s.Capture(), 0);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureFlow::Capture() filmCurve in imageCorr 6"));
        EXPECT_FALSE(s.fShown);
        const std::string path = s.CapturePath();
        EXPECT_EQ(s.fFlow.GetCurrentFileSpec().GetPath(), "");
        std::vector<std::string> opened = {path};   // the KV file, named by the capture's spec
        if (!hide)
            opened.push_back(path);
        EXPECT_EQ(s.fFlow.fOpened, opened);
        EXPECT_TRUE(s.fBrowser.fMarks.empty());
        if (!hide && HasProgram("exiftool")) {
            const auto tags = ExiftoolTags(path);
            ASSERT_TRUE(tags.count("GPS:GPSLatitude"));
            EXPECT_NEAR(std::stod(tags.at("GPS:GPSLatitude")), 10.5, 1e-4);
        }
        tGPSHelperData left;
        EXPECT_TRUE(s.fProxy.fStack.Pop(left));
        EXPECT_NEAR(left.fLatitude.fDegrees, 11, 1e-9);
        EXPECT_EQ(CRawImageFile(CFileSpec(path.c_str()), false, 0).GetFilmCurve(), 6);
    }
}

// A capture takes its name only once it is complete. The moment the camera has written the file
// (a session killed then kept a file of one directory under the capture's name, refused by the
// exports for good) the folder shows no capture; afterwards the capture's name holds the 8-bit
// preview the flow rendered, and nothing is left under the hidden name.
TEST(CaptureArrival, ACaptureTakesItsNameOnlyWhenItsPreviewsAreWritten)
{
    const std::vector<uint8_t> bytes = CaptureBytes(SmallCapture());
    for (const bool show : {false, true}) {
        SCOPED_TRACE(show);
        sArrival s;
        s.fFlow.fMayShow = show;
        s.fProxy.fCaptureBytes = bytes;
        const auto visible = [&] {
            std::vector<std::string> names;
            for (const fs::directory_entry& entry : fs::directory_iterator(s.fFolder))
                if (entry.path().filename().string().front() != '.')
                    names.push_back(entry.path().filename().string());
            return names;
        };
        std::vector<std::string> atWrite = {"(the camera wrote nothing)"};
        s.fProxy.fAfterImport = [&](const std::string& written) {
            EXPECT_TRUE(fs::exists(written));
            atWrite = visible();
        };
        ASSERT_EQ(s.Capture(), 0);
        EXPECT_EQ(s.fProxy.fImportError, "");
        EXPECT_EQ(atWrite, std::vector<std::string>{});
        const std::string path = s.CapturePath();
        EXPECT_EQ(visible(), std::vector<std::string>{fs::path(path).filename().string()});
        EXPECT_FALSE(fs::exists(s.fProxy.fCaptures.at(0).fPath));
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        int32_t pw = 0, ph = 0;
        EXPECT_TRUE(document.GetPreviewSize(false, pw, ph));
        EXPECT_GT(pw, 0);
        EXPECT_GT(ph, 0);
    }
}

// Stitched backs (sensor types 12 and 14) whose settings block has bit 6 of byte 16 get a 4 %
// border crop when "AutoCropRQD" is on and no crop is set.
TEST(CaptureArrival, AutomaticCropOfStitchedBacks)
{
    const struct {
        int32_t fSensor;
        int32_t fBit;
        bool fPreference;
        bool fCropSet;
        bool fCropped;
    } cases[] = {
        {12, 1, true, false, true},  {14, 1, true, false, true},  {6, 1, true, false, false},
        {12, 0, true, false, false}, {12, 1, false, false, false}, {14, 1, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "sensor " << c.fSensor << " bit " << c.fBit << " pref " << c.fPreference
                                        << " crop " << c.fCropSet);
        sArrival s;
        sCaptureParameters p = SmallCapture(c.fSensor);
        p.fSettingsBlockBit6 = c.fBit;
        s.fProxy.fCaptureBytes = CaptureBytes(p);
        s.fProxy.SetIdentity(c.fSensor, 0, 20);
        gPreferences->SetAutoCropRQD(c.fPreference);
        const tRelativeCrop set{0.1, 0.1, 0.9, 0.9};
        if (c.fCropSet)
            s.fDescription.SetRelativeCrop(set);
        s.fFlow.fMayShow = true;
        ASSERT_EQ(s.Capture(), 0);
        ASSERT_EQ(s.fProxy.fImportError, "");
        CRawImageFile document(CFileSpec(s.CapturePath().c_str()), false, 0);
        int32_t width = 0, height = 0;
        document.GetImageSize(width, height);
        const tRelativeCrop expected = c.fCropped ? CImageDescription::AutoCropRect(2, width, height)
                                       : c.fCropSet ? set
                                                    : tRelativeCrop{};
        const tRelativeCrop shown = s.fDescription.GetRelativeCrop();
        const tRelativeCrop stored = document.GetSetting(0)->GetImageDescription()->GetRelativeCrop();
        if (c.fCropped) {
            EXPECT_GT(shown.fLeft, 0.0);
            EXPECT_DOUBLE_EQ(shown.fLeft, expected.fLeft);
            EXPECT_DOUBLE_EQ(shown.fBottom, expected.fBottom);
            EXPECT_DOUBLE_EQ(stored.fTop, expected.fTop);
            EXPECT_DOUBLE_EQ(stored.fRight, expected.fRight);
        } else {
            EXPECT_TRUE(c.fCropSet || s.fDescription.HasNoRelativeCrop());
            EXPECT_DOUBLE_EQ(shown.fLeft, s.fDescription.GetRelativeCrop().fLeft);
            EXPECT_EQ(stored.fLeft, c.fCropSet ? set.fLeft : s.fDescription.GetRelativeCrop().fLeft);
        }
    }
}

// The inner area's levels decide whether a preview is dark; a capture with a dark preview says so
// in the log and leaves out the film-curve comparison.
TEST(CaptureArrival, DarkPreviews)
{
    const struct {
        int32_t fWidth, fHeight;
        int32_t fX, fY, fChannel;   // a brighter sample (fX < 0: none)
        uint16_t fLevel;
        bool fDark;
    } cases[] = {
        {40, 30, -1, 0, 0, 0, true},   {40, 30, 10, 10, 0, 499, true}, {40, 30, 10, 10, 0, 500, false},
        {40, 30, 29, 19, 1, 500, false}, {40, 30, 30, 19, 1, 9000, true}, {40, 30, 9, 15, 2, 9000, true},
        {40, 30, 15, 10, 2, 500, false}, {40, 30, 15, 20, 2, 9000, true}, {20, 30, -1, 0, 0, 0, false},
        {21, 21, -1, 0, 0, 0, true},   {5000, 21, -1, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWidth << " x " << c.fHeight << " at " << c.fX << "," << c.fY);
        std::vector<uint16_t> rgb(size_t(c.fWidth) * c.fHeight * 3, 100);
        if (c.fX >= 0)
            rgb[(size_t(c.fY) * c.fWidth + c.fX) * 3 + c.fChannel] = c.fLevel;
        EXPECT_EQ(CCaptureFlow::IsDarkPreview(rgb.data(), c.fWidth, c.fHeight), c.fDark);
    }

    sArrival s;
    sCaptureParameters p = SmallCapture();
    p.fDarkInside = true;
    p.fDarkBorder = 0.04;   // the inner area the test looks at starts 10 preview pixels in
    s.fProxy.fCaptureBytes = CaptureBytes(p);
    s.fCorrection.SetFilmCurve(2);
    TakeLogEntries();
    ASSERT_EQ(s.Capture(), 0);
    const std::vector<std::string> log = TakeLogEntries();
    const uint64_t id = s.fFlow.LastCaptureId();
    ASSERT_NE(id, 0u);
    int32_t w = 0x7FFF, h = 0x7FFF;
    bool marked = false;
    CRawImageFile document(CFileSpec(s.CapturePath().c_str()), false, 0);
    ASSERT_EQ(document.ReadUngainedPreview(nullptr, w, h, marked, false, false), 0);
    char first[200], second[200];
    std::snprintf(first, sizeof first, "CCaptureFlow::Capture(%d_%d) dark preview (%d x %d)", int32_t(id >> 32),
                  int32_t(uint32_t(id)), w, h);
    std::snprintf(second, sizeof second, "  isoGain=%d dontShowPreview=T filmCurve=2(2, 2)",
                  int32_t(document.GetIsoGain()));
    EXPECT_TRUE(LogHas(log, first)) << first << testing::PrintToString(log);
    EXPECT_TRUE(LogHas(log, second)) << second;
    EXPECT_FALSE(LogHas(log, "filmCurve changed"));
}

// A full disk, a failed capture and a silent failure: what goes, what stays and what is said.
TEST(CaptureArrival, Failures)
{
    {
        sArrival s;
        s.fBrowser.fFreeThousands = 0;
        CRawImageFile* pending = s.fBrowser.AddPendingCapture(0x1234, nullptr);
        ASSERT_NE(pending, nullptr);
        EXPECT_EQ(s.Capture(), -9);
        EXPECT_EQ(s.fCatalogue.fAlerts, std::vector<std::string>{"CaptureError#6"});
        EXPECT_EQ(s.fProxy.CountOf("DiscardPendingCaptures"), 1u);
        EXPECT_EQ(s.fProxy.CountOf("Capture"), 0u);
        EXPECT_EQ(s.fBrowser.GetFirstPendingCapture(), nullptr);
        EXPECT_EQ(s.fProxy.CountOf("EndCaptureTiming"), 1u);
        EXPECT_EQ(s.fBrowser.fWatching, (std::vector<std::string>{"off", "on"}));
        EXPECT_FALSE(s.fShown);
    }
    const std::vector<uint8_t> bytes = [] {
        sCaptureParameters p = SmallCapture();
        p.fCaptureId = 0x0000ABCD00001234ull;
        return CaptureBytes(p);
    }();
    for (const int32_t result : {-5, -16}) {
        SCOPED_TRACE(result);
        sArrival s;
        s.fFlow.fMayShow = true;
        s.fProxy.fCaptureBytes = bytes;
        s.fProxy.fResult = result;
        CRawImageFile* pending = s.fBrowser.AddPendingCapture(0x0000ABCD00001234ull, nullptr);
        ASSERT_NE(pending, nullptr);
        const std::string path = pending->GetFileSpec().GetPath();
        EXPECT_EQ(s.Capture(), result);
        EXPECT_EQ(s.CapturePath(), path);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(s.fProxy.fCaptures.at(0).fPath));
        EXPECT_EQ(s.fBrowser.FindPendingCapture(0x0000ABCD00001234ull) != nullptr, result == -16);
        EXPECT_EQ(s.fBrowser.fThumbnails,
                  result == -16 ? std::vector<std::string>{}
                                : std::vector<std::string>{fs::path(path).filename().string() + " 0 1"});
        EXPECT_EQ(s.fCatalogue.fAlerts,
                  result == -16 ? std::vector<std::string>{} : std::vector<std::string>{"CaptureError#3"});
        EXPECT_EQ(s.fFlow.GetCameraHorizon(), 360.0);
        EXPECT_EQ(s.fFlow.GetCurrentFileSpec().GetPath(), "");
        EXPECT_FALSE(s.fShown);   // it was to be shown, but nothing became current
        EXPECT_TRUE(s.fFlow.fOpened.empty());
        EXPECT_EQ(s.fProxy.CountOf("EndCaptureTiming"), 1u);
    }
}

// A preview whose stored size the capture preview buffer cannot hold is not read: the file
// claims 2,400 x 1,801 pixels (4,322,400, just above the buffer's 4,320,000).
TEST(CaptureArrival, APreviewTooLargeForTheBufferIsRefused)
{
    sArrival s;
    s.fProxy.fCaptureBytes = CaptureBytes(SmallCapture());
    int32_t changed = 0;
    s.fProxy.fAfterImport = [&](const std::string& path) {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        int32_t w = 0x7FFF, h = 0x7FFF;
        bool marked = false;
        ASSERT_EQ(document.ReadUngainedPreview(nullptr, w, h, marked, false, false), 0);
        changed = ClaimSize(path, w, h, 2400, 1801);
    };
    s.fFlow.fMayShow = true;
    TakeLogEntries();
    EXPECT_EQ(s.Capture(), 0);
    EXPECT_GT(changed, 0);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "a preview of 2400 x 1801 pixels")) << testing::PrintToString(log);
    EXPECT_TRUE(LogHas(log, "loadedWidth=0 loadedHeight=0"));
    EXPECT_EQ(s.fFlow.CurrentPreviewWidth(), 0);
    EXPECT_FALSE(s.fFlow.GetPreviewCache()->Contains(s.CapturePath()));
}

// The service key file's overrides of the adjustments.
TEST(CaptureArrival, ServiceKeyOverrides)
{
    const struct {
        const char* fFile;   // null: no file
        bool fApplied;
        int32_t fModel;
        int32_t fTemperature;
        int32_t fTintSlider;   // -1000: unchanged
    } cases[] = {
        {nullptr, false, 0, 4000, -1000},
        {"REPRODUCTION\n", true, 1, 4000, -1000},
        {"TEMP 1999\n", false, 0, 4000, -1000},
        {"TEMP 50001\n", false, 0, 4000, -1000},
        {"TEMP 2000\n", true, 0, 2000, -1000},
        {"TEMP 50000\n", true, 0, 50000, -1000},
        {"TEMP 5600.9\n", true, 0, 5600, -1000},
        {"TINT -101\n", false, 0, 4000, -1000},
        {"TINT 101\n", false, 0, 4000, -1000},
        {"TINT -100\n", true, 0, 4000, -100},
        {"TINT 100\n", true, 0, 4000, 100},
        {"OTHER 1\n", false, 0, 4000, -1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fFile ? c.fFile : "no file");
        CInstalledDebugManager<> debug;
        const std::string file = debug.fFolder.Path() + "/" + kServiceKeyFileName;
        if (c.fFile)
            std::ofstream(file) << c.fFile;
        CCaptureFlow flow;
        CImageCorrection correction;
        correction.SetColorTemperature(4000);
        correction.SetTint(0.25);
        correction.SetApplyCM(false);
        EXPECT_EQ(flow.ApplyServiceKeyOverrides(&correction), c.fApplied);
        EXPECT_EQ(correction.GetColorModel(), c.fModel);
        EXPECT_EQ(correction.GetApplyCM(), c.fModel == 1);
        EXPECT_EQ(correction.GetColorTemperature(), c.fTemperature);
        EXPECT_EQ(correction.GetTint(), c.fTintSlider == -1000 ? 0.25 : TintFromSliderValue(c.fTintSlider));
    }
}
