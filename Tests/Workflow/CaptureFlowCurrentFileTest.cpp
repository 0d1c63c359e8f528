// The capture flow's current file: switching with its notices, the question about unsaved
// adjustments, the preview geometry, the raw-data request, the dust wait and the dust tiles.
#include "ConvertedCapture.h"
#include "ExternalProgram.h"
#include "ExternalTools.h"
#include "FixtureFolder.h"
#include "FlowTestCamera.h"
#include "InstalledDebugManager.h"
#include "MiniVxf.h"
#include "ScopedEnvironment.h"
#include "UCamera.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlow.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "UImageTileWriter.h"
#include "UMessageFactoryMacNG.h"
#include "UMetaCollection.h"
#include "UPreferences.h"
#include "UProcessedTileController.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "UScannerTIFF.h"
#include "USensorTables.h"
#include "UTask.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTiffTags.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the white balance the flow hands to the camera.
class CRecordingProxy : public CCameraProxyDirect {
public:
    CRecordingProxy() : CCameraProxyDirect(new CFlowTestCamera, nullptr, nullptr, 0) {}
    void SetPreviewWhiteBalance(int32_t temperature, int32_t tint) override
    {
        fBalances.push_back(std::to_string(temperature) + " " + std::to_string(tint));
    }
    std::vector<std::string> fBalances;
};

// Records the marks the flow sets.
class CMarkingBrowser : public CThumbnailHandlerMacNG {
public:
    void SetCurrentMark(const CFileSpec& spec) override { fMarks.push_back(spec.ActualName(true)); }
    std::vector<std::string> fMarks;
};

// A foreign image whose platform decoder gives its neutral white.
class CForeignDocument : public CRawImageFile {
public:
    explicit CForeignDocument(const std::string& path) : CRawImageFile(CFileSpec(path.c_str()), true, 4) {}
    bool ContainsRawData() override { return true; }
    void GetNeutralWhite(double& temperature, double& tint) override
    {
        temperature = 6100;
        tint = 12;
    }
};

// The flow with its servers and caches, telling every notice to the view, with what the tests
// look at.
class CRecordingFlow : public CCaptureFlow {
public:
    CRecordingFlow(CImageData* imageData, CCameraProxy* proxy, CThumbnailHandler* browser)
        : CCaptureFlow(imageData, nullptr, proxy, browser)
    {
        SetOwnedTaskManager(new COneProcessorManager);
        CreateCaches();
        StartServers();
        if (browser)
            browser->SetCaptureFlow(this);
    }
    void PreviewWillSwitchToFile(const CFileSpec& file) override
    {
        fNotices.push_back("will " + file.ActualName(true));
    }
    void PreviewNewFileShown(bool) override { fNotices.push_back("shown"); }
    void PreviewRawAvailable(const CFileSpec& file, int32_t value) override
    {
        fNotices.push_back("raw " + file.ActualName(true) + " " + std::to_string(value));
    }
    void RefreshBrowser(int32_t, bool) override { fNotices.push_back("refresh"); }

    void SetPreviewSize(int32_t width, int32_t height)
    {
        fPreviewWidth = width;
        fPreviewHeight = height;
    }
    void SetLoadedPreview(int32_t width, int32_t height)
    {
        fCurrentPreviewWidth = width;
        fCurrentPreviewHeight = height;
    }
    void SetFactor(int32_t factor) { fPreviewFactor = factor; }
    void SetDefaultSetting(CImageSetting* setting) { fDefaultSetting.reset(setting); }
    int32_t ForeignTemperature() const { return fCurrentColorTemperature; }
    int32_t ForeignTint() const { return fCurrentTint; }
    bool PlatformWhite() const { return fPlatformWhiteBalance; }
    int32_t SettingIndex() const { return fCurrentSettingIndex; }
    int32_t FileKind() const { return fCurrentFileKind; }
    int32_t CaptureType() const { return fCaptureType; }
    sProcessParams& CurrentParams() { return fCurrentParams; }

    std::vector<std::string> fNotices;
};

// The global preferences of a test.
class CScopedPreferences {
public:
    CScopedPreferences() : fSaved(gPreferences) { gPreferences = &fPreferences; }
    ~CScopedPreferences() { gPreferences = fSaved; }
    CPreferences fPreferences;

private:
    CPreferences* fSaved;
};

CHistoryEntry* NewSetting(int32_t temperature, int32_t captureType = 0)
{
    auto* setting = new CHistoryEntry;
    setting->SetImageCorrection(new CImageCorrection);
    setting->SetImageDescription(new CImageDescription);
    setting->GetImageCorrection()->SetColorTemperature(temperature);
    setting->GetImageDescription()->SetCaptureType(captureType);
    return setting;
}

// A camera capture's source record of one back.
CSourceInfo CaptureSource()
{
    CSourceInfo source;
    source.SetSourceType(1);
    source.GetCaptureInfo()->GetBufferInfo().SetWhiteGains(2.0, 1.0, 1.5);
    return source;
}

// The bytes and type of a tag of a file's first directory; empty when it has none.
std::pair<std::vector<uint8_t>, int32_t> TagOfFile(const std::string& path, uint16_t tag)
{
    CFileSpec spec(path.c_str());
    spec.SetAccessMode(CFileSpec::kAccessReadOnly);
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
    CImageFileDirectory tree(stream.get(), true, false);
    uint64_t size = 0;
    CStream* data = tree.GetTagStream(tag, &size);
    const CTag* entry = tree.FindTag(tag);
    if (!data || !entry)
        return {};
    std::vector<uint8_t> bytes(size_t(entry->GetCount()));
    data->ReadBytes(bytes.data(), int32_t(bytes.size()));
    return {bytes, tree.GetTagType(tag)};
}

// A small VXF (32 x 24 raw pixels) with a 16-bit preview of the given size whose samples count
// up from `seed` (none when 0 x 0), the settings (the last one current) and, when given, a
// source record. With a 16-bit preview the settings and the record are written by a document
// into a file without one and copied from there into the new file's raw header.
struct sVxf {
    int32_t fPreviewWidth = 12;
    int32_t fPreviewHeight = 9;
    uint16_t fSeed = 100;
    std::vector<CHistoryEntry*> fSettings;   // handed to the document
    const CSourceInfo* fSource = nullptr;
    // Dust points of the current setting, set after the document has taken it: a new setting's
    // points are kept to the file's own (tiny) image.
    std::vector<CDustPoint> fDust;
    std::function<void(CRawTiffHeader&)> fExtraTags;

    std::string Write(const std::string& path) const
    {
        const bool ungained = fPreviewWidth > 0 && fPreviewHeight > 0;
        const std::string written = ungained ? path + ".records" : path;
        WriteFile(written, sMiniVxf().Build());
        if (!fSettings.empty() || fSource) {
            CRawImageFile document(CFileSpec(written.c_str()), false, 0);
            CRawImageFile::CTempOpen open(&document, false);
            EXPECT_FALSE(open.Failed());
            for (CHistoryEntry* setting : fSettings)
                document.AddSetting(setting, -1);
            if (!fSettings.empty()) {
                document.SetCurrentSettingIndex(int32_t(fSettings.size()) - 1);
                document.CurrentSetting()->GetImageCorrection()->GetDustPoints() = fDust;
            }
            if (fSource)
                document.SetSourceInfo(fSource);
            EXPECT_EQ(document.Write(), 0);
        }
        if (!ungained)
            return path;
        auto settings = TagOfFile(written, kTagSettingsXML);
        auto source = TagOfFile(written, kTagSourceInfo);
        std::remove(written.c_str());
        sMiniVxf vxf;
        vxf.fUngainedWidth = fPreviewWidth;
        vxf.fUngainedHeight = fPreviewHeight;
        vxf.fUngained.resize(size_t(fPreviewWidth) * size_t(fPreviewHeight) * 3);
        for (size_t i = 0; i < vxf.fUngained.size(); ++i)
            vxf.fUngained[i] = uint16_t(fSeed + i);
        vxf.fExtraTags = [&](CRawTiffHeader& header) {
            for (auto* tag : {&settings, &source})
                if (!tag->first.empty())
                    header.SetTagData(kIfd0, tag == &settings ? kTagSettingsXML : kTagSourceInfo, tag->first.data(),
                                      uint32_t(tag->first.size()), false, tag->second);
            if (fExtraTags)
                fExtraTags(header);
        };
        WriteFile(path, vxf.Build());
        return path;
    }
};

// The offset of a TIFF file's first directory.
uint32_t FirstDirectory(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    if (bytes.size() < 8)
        return 0;
    const bool big = bytes[0] == 'M';
    uint32_t offset = 0;
    for (int32_t i = 0; i < 4; ++i)
        offset |= uint32_t(bytes[size_t(4 + i)]) << (big ? 8 * (3 - i) : 8 * i);
    return offset;
}

// The tile store's entry of the file's first directory as tiffdump prints it, up to its count;
// empty when there is none (or no tiffdump).
std::string DumpedTileTag(const std::string& path)
{
    const sCommandResult dump =
        RunCommand("tiffdump -m 1 -o " + std::to_string(FirstDirectory(path)) + " '" + path + "' | grep '^50461 '");
    const size_t values = dump.fOutput.find('<');
    return values == std::string::npos ? std::string() : dump.fOutput.substr(0, values);
}

// The stored 16-bit preview as the document itself reads it.
std::vector<uint16_t> StoredPreview(const std::string& path)
{
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t width = 0, height = 0;
    bool marked = false;
    if (document.ReadUngainedPreview(nullptr, width, height, marked, false, false) != 0)
        return {};
    std::vector<uint16_t> samples(size_t(width) * size_t(height) * 3);
    if (document.ReadUngainedPreview(samples.data(), width, height, marked, false, false) != 0)
        return {};
    return samples;
}

// What one switching test needs: the image data with its adjustments and preview buffer, a
// camera proxy, the browser model, the flow over them and a folder of files.
struct sSwitchSetup {
    explicit sSwitchSetup(bool withProxy = true) : fFlow(&fImageData, withProxy ? &fProxy : nullptr, &fBrowser)
    {
        fImageData.SetImageCorrection(&fCorrection);
        fImageData.SetImageDescription(&fDescription);
        fImageData.CreatePreviewBuffer();
        fCorrection.SetColorTemperature(4321);
    }
    ~sSwitchSetup() { fImageData.SetCameraPixelCorrection(nullptr); }
    std::string Path(const std::string& name) const { return fFolder / name; }
    bool Switch(const std::string& name, int16_t index = -1, bool force = true, bool quiet = false)
    {
        bool large = false;
        return fFlow.SwitchToFile(CFileSpec(name.empty() ? "" : Path(name).c_str()), large, index, true, force, quiet);
    }
    // Dust points in the adjustments shown, with the serial of their back, and in the current
    // file's processing parameters.
    void ShowDust(const std::string& serial)
    {
        fCorrection.GetDustPoints().assign(1, CDustPoint(0, 10, 10, 3, 1));
        fCorrection.SetDustSerialNumber(serial);
        fFlow.CurrentParams().fDustPoints.assign(2, CDustPoint(0, 5, 5, 2, 1));
    }
    std::vector<uint16_t> ShownPreview(size_t samples) const
    {
        return std::vector<uint16_t>(fImageData.GetPreviewBuffer(), fImageData.GetPreviewBuffer() + samples);
    }

    CInstalledDebugManager<> fDebug;
    CScopedPreferences fPreferences;
    CFixtureFolder fFolder;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fImageData;
    CRecordingProxy fProxy;
    CMarkingBrowser fBrowser;
    CRecordingFlow fFlow;
};

}   // namespace

// Each case runs in a setup of its own: the steps before the call, the call, and what the view,
// the camera and the flow show afterwards.
TEST(CaptureFlowSwitch, NoticesAndStateOfEachKindOfSwitch)
{
    const struct {
        const char* fName;
        bool fWithProxy;
        std::function<void(sSwitchSetup&)> fBefore;
        std::function<bool(sSwitchSetup&)> fCall;
        bool fResult;
        std::vector<std::string> fNotices;
        std::function<void(sSwitchSetup&)> fCheck;
    } cases[] = {
        {"an empty spec closes the current file",
         true,
         [](sSwitchSetup& s) { ASSERT_TRUE(s.Switch("a.vxf")); },
         // Closing redraws the browser, and so does every switch that succeeds.
         [](sSwitchSetup& s) { return s.Switch(""); },
         true,
         {"refresh", "shown", "refresh"},
         [](sSwitchSetup& s) {
             EXPECT_FALSE(s.fFlow.HasCurrentFile());
             EXPECT_EQ(s.fFlow.FileKind(), 2);
             EXPECT_EQ(s.fProxy.fBalances.size(), 2u);
             EXPECT_EQ(s.fBrowser.fMarks.back(), "");
         }},
        {"the same file with the same setting",
         true,
         [](sSwitchSetup& s) {
             ASSERT_TRUE(s.Switch("a.vxf"));
             EXPECT_FALSE(s.fFlow.RequestRawLoad(CFileSpec(s.Path("b.vxf").c_str())));
             EXPECT_TRUE(s.fFlow.IsRawReadPending(CFileSpec(s.Path("b.vxf").c_str())));
         },
         [](sSwitchSetup& s) { return s.Switch("a.vxf", -1); },
         false,
         {},
         [](sSwitchSetup& s) {
             // Only the read of the file that is neither current nor previewed is gone.
             EXPECT_FALSE(s.fFlow.IsRawReadPending(CFileSpec(s.Path("b.vxf").c_str())));
             EXPECT_EQ(s.fProxy.fBalances.size(), 1u);
             EXPECT_EQ(s.fFlow.GetCurrentFileSpec().GetPath(), s.Path("a.vxf"));
         }},
        {"the same file with another setting",
         true,
         [](sSwitchSetup& s) { ASSERT_TRUE(s.Switch("a.vxf")); },
         [](sSwitchSetup& s) { return s.Switch("a.vxf", 0); },
         true,
         {"shown", "refresh"},
         [](sSwitchSetup& s) {
             EXPECT_EQ(s.fFlow.SettingIndex(), 0);
             EXPECT_EQ(s.fCorrection.GetColorTemperature(), 5000);
         }},
        {"index -2 applies no setting but loads the preview",
         true,
         nullptr,
         [](sSwitchSetup& s) { return s.Switch("a.vxf", -2); },
         true,
         {"shown", "refresh"},
         [](sSwitchSetup& s) {
             EXPECT_EQ(s.fCorrection.GetColorTemperature(), 4321);
             EXPECT_EQ(s.fFlow.SettingIndex(), -1);
             EXPECT_TRUE(s.fFlow.HasCurrentPreview());
             EXPECT_EQ(s.fFlow.GetPreviewWidth(), 12);
         }},
        {"index -1 applies the file's current setting",
         true,
         nullptr,
         [](sSwitchSetup& s) { return s.Switch("a.vxf"); },
         true,
         {"will a.vxf", "shown", "refresh"},
         [](sSwitchSetup& s) {
             EXPECT_EQ(s.fCorrection.GetColorTemperature(), 6500);
             EXPECT_EQ(s.fFlow.SettingIndex(), 1);
             EXPECT_EQ(s.fFlow.FileKind(), 1);
             EXPECT_EQ(s.fProxy.fBalances, std::vector<std::string>{"6500 0"});
             EXPECT_EQ(s.fBrowser.fMarks.back(), "a.vxf");
             // The preview factor of a 32-pixel image shown in 12: 2.67 rounds to 3.
             EXPECT_EQ(s.fFlow.GetPreviewFactor(), 3);
             EXPECT_EQ(s.fImageData.GetScannerTIFF()->GetPreviewReduction(), 3);
         }},
        {"quiet: no view notices",
         true,
         nullptr,
         [](sSwitchSetup& s) { return s.Switch("a.vxf", -1, true, true); },
         true,
         {"will a.vxf", "refresh"},
         nullptr},
        {"capture type 2 halves the preview size and doubles the reduction",
         true,
         nullptr,
         [](sSwitchSetup& s) { return s.Switch("micro.vxf"); },
         true,
         {"will micro.vxf", "shown", "refresh"},
         [](sSwitchSetup& s) {
             int32_t width = 0, height = 0;
             s.fFlow.GetPreviewSize(width, height);
             EXPECT_EQ(width, 16);
             EXPECT_EQ(height, 12);
             EXPECT_EQ(s.fFlow.GetPreviewFactor(), 1);   // 16 / 12 rounds to 1
             EXPECT_EQ(s.fImageData.GetScannerTIFF()->GetPreviewReduction(), 2);
             EXPECT_EQ(s.fFlow.CaptureType(), 2);
         }},
        {"capture type 7 likewise",
         true,
         nullptr,
         [](sSwitchSetup& s) { return s.Switch("six.vxf"); },
         true,
         {"will six.vxf", "shown", "refresh"},
         [](sSwitchSetup& s) { EXPECT_EQ(s.fImageData.GetScannerTIFF()->GetPreviewReduction(), 2); }},
        {"a foreign file keeps the platform decoder's white",
         true,
         [](sSwitchSetup& s) { s.fBrowser.AddFile(new CForeignDocument(s.Path("a.vxf"))); },
         [](sSwitchSetup& s) { return s.Switch("a.vxf"); },
         true,
         {"will a.vxf", "shown", "refresh"},
         [](sSwitchSetup& s) {
             EXPECT_EQ(s.fFlow.ForeignTemperature(), 6100);
             EXPECT_EQ(s.fFlow.ForeignTint(), 12);
             EXPECT_TRUE(s.fFlow.PlatformWhite());
         }},
        // A file's own settings lose the points of another back when they are read; the
        // adjustments shown (index -2 keeps them) may still carry them.
        {"another back's dust serial empties the points of the record",
         true,
         [](sSwitchSetup& s) { s.ShowDust("another back"); },
         [](sSwitchSetup& s) { return s.Switch("own-dust.vxf", -2); },
         true,
         {"shown", "refresh"},
         [](sSwitchSetup& s) { EXPECT_TRUE(s.fFlow.CurrentParams().fDustPoints.empty()); }},
        {"this back's dust serial keeps them",
         true,
         [](sSwitchSetup& s) {
             ASSERT_TRUE(s.Switch("own-dust.vxf", -2));
             ASSERT_NE(s.fFlow.GetFileBackSerial(false), "");
             s.ShowDust(s.fFlow.GetFileBackSerial(false));
         },
         [](sSwitchSetup& s) { return s.Switch("own-dust.vxf", -2); },
         true,
         {"shown", "refresh"},
         [](sSwitchSetup& s) { EXPECT_EQ(s.fFlow.CurrentParams().fDustPoints.size(), 2u); }},
        {"no dust serial keeps them",
         true,
         [](sSwitchSetup& s) { s.ShowDust(""); },
         [](sSwitchSetup& s) { return s.Switch("own-dust.vxf", -2); },
         true,
         {"shown", "refresh"},
         [](sSwitchSetup& s) { EXPECT_EQ(s.fFlow.CurrentParams().fDustPoints.size(), 2u); }},
        {"no source record after closing loses them",
         true,
         [](sSwitchSetup& s) { s.ShowDust(""); },
         [](sSwitchSetup& s) { return s.Switch(""); },
         true,
         {"refresh", "shown", "refresh"},
         [](sSwitchSetup& s) { EXPECT_TRUE(s.fFlow.CurrentParams().fDustPoints.empty()); }},
        {"raw data in the cache is reported",
         true,
         [](sSwitchSetup& s) {
             uint16_t* samples = new uint16_t[4]();
             s.fFlow.GetRawCache()->AddItem(CFileSpec(s.Path("a.vxf").c_str()).GetFullPath(), 2, 2, &samples, 0, 1,
                                            true);
         },
         [](sSwitchSetup& s) { return s.Switch("a.vxf"); },
         true,
         {"will a.vxf", "shown", "refresh", "raw a.vxf 0"},
         nullptr},
        {"\"doloadraw\" asks for the raw data",
         true,
         [](sSwitchSetup& s) {
             std::string key = "doloadraw";
             gDebugManager->SetKey(key, false, 1);
         },
         [](sSwitchSetup& s) { return s.Switch("a.vxf"); },
         true,
         {"will a.vxf", "shown", "refresh"},
         [](sSwitchSetup& s) { EXPECT_TRUE(s.fFlow.IsRawReadPending(CFileSpec(s.Path("a.vxf").c_str()))); }},
        {"a capture without a camera proxy",
         false,
         nullptr,
         [](sSwitchSetup& s) { return s.Switch("a.vxf"); },
         false,
         {},
         [](sSwitchSetup& s) {
             EXPECT_FALSE(s.fFlow.HasCurrentPreview());
             EXPECT_EQ(s.fBrowser.fMarks.back(), "a.vxf");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sSwitchSetup s(c.fWithProxy);
        const CSourceInfo source = CaptureSource();
        sVxf a;
        a.fSettings = {NewSetting(5000), NewSetting(6500)};
        a.Write(s.Path("a.vxf"));
        sVxf b;
        b.Write(s.Path("b.vxf"));
        for (const auto& [name, type] : {std::pair<const char*, int32_t>{"micro.vxf", 2}, {"six.vxf", 7}}) {
            sVxf shots;
            shots.fSettings = {NewSetting(5000, type)};
            shots.Write(s.Path(name));
        }
        sVxf dusty;
        dusty.fSettings = {NewSetting(5000)};
        dusty.fSource = &source;
        dusty.Write(s.Path("own-dust.vxf"));
        if (c.fBefore)
            c.fBefore(s);
        s.fFlow.fNotices.clear();
        EXPECT_EQ(c.fCall(s), c.fResult);
        EXPECT_EQ(s.fFlow.fNotices, c.fNotices);
        if (c.fCheck)
            c.fCheck(s);
    }
}

// The preview shown is the file's own, whether it came from the file (and went into the cache)
// or from the cache; a preview whose stored size cannot be real is refused before anything is
// allocated for it.
TEST(CaptureFlowSwitch, ThePreviewShownIsTheNewFilesOnACacheMissAndAHit)
{
    sSwitchSetup s;
    sVxf a;
    a.fSeed = 100;
    a.Write(s.Path("a.vxf"));
    sVxf b;
    b.fSeed = 7000;
    b.fPreviewWidth = 10;
    b.fPreviewHeight = 8;
    b.Write(s.Path("b.vxf"));
    const std::vector<uint16_t> previewA = StoredPreview(s.Path("a.vxf"));
    const std::vector<uint16_t> previewB = StoredPreview(s.Path("b.vxf"));
    ASSERT_EQ(previewA.size(), 12u * 9 * 3);
    ASSERT_EQ(previewB.size(), 10u * 8 * 3);
    ASSERT_NE(previewA, std::vector<uint16_t>(previewA.size(), previewA[0]));

    for (const auto& [name, preview, width] :
         {std::tuple{"a.vxf", previewA, 12}, std::tuple{"b.vxf", previewB, 10}, std::tuple{"a.vxf", previewA, 12}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(s.Switch(name));
        EXPECT_TRUE(s.fFlow.HasCurrentPreview());
        EXPECT_EQ(s.fFlow.GetPreviewWidth(), width);
        EXPECT_EQ(s.fImageData.GetPreviewSampleCount(), preview.size());
        EXPECT_EQ(s.ShownPreview(preview.size()), preview);
        EXPECT_TRUE(s.fFlow.GetPreviewCache()->Contains(CFileSpec(s.Path(name).c_str()).GetFullPath()));
    }

    // A stored preview that claims 40,000 x 40,000 pixels: nothing is read or cached, the switch
    // still succeeds without a preview.
    sVxf huge;
    huge.fExtraTags = [](CRawTiffHeader& header) {
        header.SetIntegerTag(kPreviewIfd, kImageWidth, 40000, eTiffLong);
        header.SetIntegerTag(kPreviewIfd, kImageLength, 40000, eTiffLong);
    };
    huge.Write(s.Path("huge.vxf"));
    ASSERT_TRUE(s.Switch("huge.vxf"));
    EXPECT_FALSE(s.fFlow.HasCurrentPreview());
    EXPECT_EQ(s.fFlow.GetPreviewWidth(), 32 / s.fFlow.GetPreviewFactor());
    EXPECT_FALSE(s.fFlow.GetPreviewCache()->Contains(CFileSpec(s.Path("huge.vxf").c_str()).GetFullPath()));
}

// A switch refused in the question leaves the previous file current with its adjustments, so
// whatever is stored next goes into that file; the three answers of the question.
TEST(CaptureFlowSwitch, TheQuestionAboutUnsavedAdjustments)
{
    CScopedEnvironment environment;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        environment.Set(name, nullptr);
    environment.Set("LANG", "C");
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    CMessageFactoryMacNG catalogue;
    gMessageFactory = &catalogue;

    const struct {
        int32_t fFlow;     // "AdjustmentsFlow", -1 missing
        bool fChanged;     // the shown adjustments differ from the file's
        int32_t fButton;   // the alert's answer: 0 save, 1 don't save, 2 cancel; -1 no alert
        bool fAnswer;
        bool fStored;
    } cases[] = {
        {0, true, -1, true, false},  {1, true, 0, true, true},    {1, true, 1, true, false},
        {1, true, 2, false, false},  {2, true, -1, true, true},   {-1, true, -1, true, true},
        {1, false, -1, true, false}, {2, false, -1, true, false}, {5, true, -1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flow " << c.fFlow << " changed " << c.fChanged << " button " << c.fButton);
        sSwitchSetup s;
        sVxf a;
        a.fSettings = {NewSetting(5000)};
        a.Write(s.Path("a.vxf"));
        sVxf b;
        b.fSettings = {NewSetting(3000)};
        b.Write(s.Path("b.vxf"));
        ASSERT_TRUE(s.Switch("a.vxf"));
        if (c.fFlow != -1)   // a new record has no such key
            gPreferences->SetAdjustmentsFlow(c.fFlow);
        if (c.fChanged)
            s.fCorrection.SetColorTemperature(7777);
        if (c.fButton >= 0)
            userInterface.AddAlertAnswer(c.fButton);
        const size_t alerts = userInterface.GetAlerts().size();
        bool stored = !c.fStored;
        EXPECT_EQ(s.fFlow.AskToSaveChanges(&stored), c.fAnswer);
        EXPECT_EQ(stored, c.fStored);
        ASSERT_EQ(userInterface.GetAlerts().size(), alerts + (c.fButton >= 0 ? 1 : 0));
        if (c.fButton >= 0) {
            const sAlert& alert = userInterface.GetAlerts().back();
            EXPECT_EQ(alert.fMessage, catalogue.GetString("Alert", 23));
            EXPECT_NE(alert.fMessage, "");
            EXPECT_EQ(alert.fButtons, (std::vector<std::string>{"Save", "Don't Save", "Cancel"}));
        }

        // The same answer once more, now from a switch to the other file; adjustments that were
        // saved are the file's own, and the switch asks nothing.
        if (c.fButton >= 1)
            userInterface.AddAlertAnswer(c.fButton);
        s.fFlow.fNotices.clear();
        EXPECT_EQ(s.Switch("b.vxf", -1, false), c.fAnswer);
        const std::string current = c.fAnswer ? "b.vxf" : "a.vxf";
        EXPECT_EQ(s.fFlow.GetCurrentFileSpec().GetPath(), s.Path(current));
        if (!c.fAnswer) {
            EXPECT_TRUE(s.fFlow.fNotices.empty());
            EXPECT_EQ(s.fCorrection.GetColorTemperature(), 7777);
            EXPECT_EQ(s.fBrowser.fMarks.back(), "a.vxf");
        }
    }
    gMessageFactory = nullptr;
    gUserInterface = nullptr;
}

// The preview factor of the flow's preview size and the preview width by its three rules; the
// factor agrees with a model of the rule for every size up to 20,000.
TEST(CaptureFlowPreviewGeometry, FactorAndPreviewSizes)
{
    CScopedPreferences preferences;
    CRecordingFlow flow(nullptr, nullptr, nullptr);
    const struct {
        int32_t fLong, fIndex, fFactor;
    } factors[] = {{3000, 1, 3}, {1250, 1, 1}, {3000, 0, 4}, {800, 0, 1}};
    for (const auto& c : factors) {
        preferences.fPreferences.SetNewPreviewSize25(c.fIndex);
        flow.SetPreviewSize(c.fLong / 2, c.fLong);
        flow.UpdatePreviewFactor();
        EXPECT_EQ(flow.GetPreviewFactor(), c.fFactor) << c.fLong << " " << c.fIndex;
    }

    const struct {
        int32_t fLoaded, fPreview, fFactor, fImageWidth, fImageHeight, fWidth, fHeight;
    } sizes[] = {
        {640, 3000, 3, 0, 0, 640, 640},       // the loaded preview's
        {0, 3000, 3, 0, 0, 1000, 1000},       // the preview size by the factor
        {0, 2, 3, 4000, 3000, 666, 500},      // that leaves nothing: the image by 4000 / 800 + 1
        {0, 3000, 0, 1600, 1200, 533, 400},   // no factor: the image by 1600 / 800 + 1
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(testing::Message() << c.fLoaded << " " << c.fPreview << " / " << c.fFactor);
        flow.SetLoadedPreview(c.fLoaded, c.fLoaded);
        flow.SetPreviewSize(c.fPreview, c.fPreview);
        flow.SetImageSize(c.fImageWidth, c.fImageHeight);
        flow.SetFactor(c.fFactor);
        EXPECT_EQ(flow.GetPreviewWidth(), c.fWidth);
        EXPECT_EQ(flow.GetPreviewHeight(), c.fHeight);
    }

    const std::string path = testing::TempDir() + "/zr-flow-factors-" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream out(path);
        for (int32_t index = 0; index < 4; ++index) {
            preferences.fPreferences.SetNewPreviewSize25(index);
            for (int32_t side = 1; side <= 20000; ++side) {
                // The longer side is the width for odd sizes and the height for even ones.
                if (side % 2)
                    flow.SetPreviewSize(side, side / 3);
                else
                    flow.SetPreviewSize(side / 3, side);
                flow.UpdatePreviewFactor();
                out << side << ' ' << index << ' ' << flow.GetPreviewFactor() << '\n';
            }
        }
    }
    const sCommandResult result = RunPythonScript(R"(
import sys
wrong = 0
for line in open(sys.argv[1]):
    side, index, got = map(int, line.split())
    target = 750 + 250 * index
    # the reductions m and m + 1 around the target; the preview nearer the target wins, a tie
    # taking the smaller preview
    m = max(side // target, 1)
    best = m + 1 if abs(side // (m + 1) - target) <= abs(side // m - target) else m
    if got != best:
        wrong += 1
print("wrong", wrong)
)",
                                                  "'" + path + "'");
    std::remove(path.c_str());
    EXPECT_EQ(result.fStatus, 0) << result.fOutput;
    EXPECT_NE(result.fOutput.find("wrong 0"), std::string::npos) << result.fOutput;
}

// A raw request answers from the cache, submits one "Read raw" job and no second one while it
// waits; the dust wait returns at once without points and otherwise once the read has come in.
TEST(CaptureFlowRawData, RequestAndDustWait)
{
    sSwitchSetup s;
    sVxf a;
    a.fSettings = {NewSetting(5000)};
    a.Write(s.Path("a.vxf"));
    sVxf b;
    b.Write(s.Path("b.vxf"));
    const CFileSpec fileA(s.Path("a.vxf").c_str());
    const CFileSpec fileB(s.Path("b.vxf").c_str());
    CTaskManager* manager = s.fFlow.GetTaskManager();
    const auto reads = [&] {
        int32_t count = 0;
        for (CTask* job : manager->GetJobsOfKind(kServerKindImageFileReader, false)) {
            const auto* context = dynamic_cast<const CTaskContextImageFileReader*>(job->GetContext());
            count += context && context->fOperation == CTaskContextImageFileReader::eReadRaw;
        }
        return count;
    };

    EXPECT_FALSE(s.fFlow.RequestRawLoad(CFileSpec("")));
    EXPECT_FALSE(s.fFlow.RequestRawLoad(fileB));
    EXPECT_FALSE(s.fFlow.RequestRawLoad(fileB));
    EXPECT_EQ(reads(), 1);
    EXPECT_TRUE(s.fFlow.IsRawReadPending(fileB));
    EXPECT_FALSE(s.fFlow.IsRawReadPending(fileA));
    uint16_t* samples = new uint16_t[4]();
    ASSERT_EQ(s.fFlow.GetRawCache()->AddItem(fileA.GetFullPath(), 2, 2, &samples, 0, 1, true), 0);
    EXPECT_TRUE(s.fFlow.RequestRawLoad(fileA));
    EXPECT_EQ(reads(), 1);
    s.fFlow.GetRawCache()->RemoveItem(fileA.GetFullPath());

    // The switch drops the read of the file that is not current; without dust points no read.
    ASSERT_TRUE(s.Switch("a.vxf"));
    EXPECT_EQ(reads(), 0);
    s.fFlow.WaitForCurrentDustAnalysis();
    EXPECT_EQ(reads(), 0);
    EXPECT_FALSE(s.fFlow.GetRawCache()->Contains(fileA.GetFullPath()));

    // A point without gain map: the wait ends once the raw data of the file is in the cache.
    s.fCorrection.GetDustPoints().assign(1, CDustPoint(0, 10, 10, 3, 1));
    const auto start = std::chrono::steady_clock::now();
    s.fFlow.WaitForCurrentDustAnalysis();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(s.fFlow.IsRawReadPending(fileA));
    EXPECT_TRUE(s.fFlow.GetRawCache()->Contains(fileA.GetFullPath()));
    EXPECT_EQ(reads(), 1);

    // With the raw data cached it requests nothing more.
    s.fFlow.WaitForCurrentDustAnalysis();
    EXPECT_EQ(reads(), 1);
}

// Dust tiles travel between the tile controller and the file's tile store: loaded with their
// count (minus the number of points when none are stored), stored for the current setting's
// points within the budget, and removed with the tag when the setting lost its points.
TEST(CaptureFlowDustTiles, LoadAndStore)
{
    sSwitchSetup s;
    const CSourceInfo source = CaptureSource();
    // Sixty points of radius 0 (no point overlaps another) in the middle of the 32 x 24 image;
    // each tile is 80 pixels square (38,404 bytes with its mark), so the budget holds 54.
    std::vector<CDustPoint> points;
    for (int32_t i = 0; i < 60; ++i)
        points.emplace_back(0, 10 + i % 10, 9 + i / 10, 0, 1);
    sVxf dusty;
    dusty.fPreviewWidth = 0;
    dusty.fSettings = {NewSetting(5000)};
    dusty.fDust = points;
    dusty.fSource = &source;
    const std::string path = dusty.Write(s.Path("dusty.vxf"));
    sVxf clean;
    clean.fPreviewWidth = 0;
    clean.fSource = &source;
    clean.Write(s.Path("clean.vxf"));

    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    EXPECT_EQ(s.fFlow.LoadDustTiles(&document), -60);
    CRawImageFile without(CFileSpec(s.Path("clean.vxf").c_str()), false, 0);
    EXPECT_EQ(s.fFlow.LoadDustTiles(&without), 0);

    // The tiles the gain-map pass would have left in the controller, under the keys of the
    // points turned into the capture's frame.
    CProcessedTileController& tiles = *s.fFlow.GetTileController();
    const CRawCaptureInfo* record = document.GetSourceInfo() ? document.GetSourceInfo()->GetCaptureInfo() : nullptr;
    ASSERT_NE(record, nullptr);
    const int32_t angle = int32_t(record->GetRotation()) - SensorRotationForType(record->GetCCDType());
    const double width = record->GetImageWidth(), height = record->GetImageHeight();
    std::vector<std::string> keys;
    for (size_t i = 0; i < points.size(); ++i) {
        sProcessParams params;
        CTemplatePoint<double> position(points[i].X, points[i].Y);
        position.RotateInFrame(angle, width, height);
        ASSERT_TRUE(position.fX >= 0 && position.fX <= width && position.fY >= 0 && position.fY <= height);
        CDustPoint moved(points[i]);
        moved.SetPosition(position.fX, position.fY);
        const CXRect rect = moved.GetBoundingRect();
        keys.push_back(tiles.BuildKey(CFileSpec(path.c_str()), rect, &params, false, nullptr));
        uint16_t* pixels = new uint16_t[80 * 80 * 3];
        for (size_t k = 0; k < 80 * 80 * 3; ++k)
            pixels[k] = uint16_t(i * 7 + k);
        ASSERT_EQ(tiles.PutTileByKey(keys.back(), 80, 80, &pixels, 0, 3, true), 0);
    }
    s.fFlow.StoreDustTiles(&document);

    // tiffdump sees the tag, of whole 131,072-byte steps holding the 54 tiles.
    const std::string dumped = DumpedTileTag(path);
    const std::string head = "50461 (0xc51d) UNDEFINED (7) ";
    if (!dumped.empty()) {
        ASSERT_EQ(dumped.substr(0, head.size()), head);
        const uint64_t count = std::stoull(dumped.substr(head.size()));
        EXPECT_EQ(count % 131072, 0u);
        EXPECT_GE(count, 54u * (80 * 80 * 6 + 4));
        EXPECT_LE(count, 54u * (80 * 80 * 6 + 4) + 131072);
    }
    {
        CRawImageFile reread(CFileSpec(path.c_str()), false, 0);
        CRawImageFile::CTempOpen open(&reread, true);
        ASSERT_NE(reread.GetImageFileDirectory(), nullptr);
        CImageTileWriter store(reread.GetImageFileDirectory());
        ASSERT_EQ(store.GetTileCount(), 54u);
        std::vector<uint16_t> pixels(80 * 80 * 3);
        for (uint16_t i = 0; i < 54; ++i) {
            uint32_t w = 0, h = 0;
            EXPECT_EQ(store.GetTile(i, pixels.data(), w, h), keys[i]);
            EXPECT_EQ(w, 80u);
            EXPECT_EQ(pixels[5], uint16_t(i * 7 + 5));
        }
    }

    // A later session loads them into an empty controller.
    tiles.RemoveAllTiles();
    EXPECT_EQ(s.fFlow.LoadDustTiles(&document), 54);
    uint32_t w = 0, h = 0;
    std::vector<uint16_t> pixels(80 * 80 * 3);
    EXPECT_EQ(tiles.GetTileByKey(keys[3], &w, &h, pixels.data(), nullptr), 0);
    EXPECT_EQ(pixels[100], uint16_t(3 * 7 + 100));

    // The setting loses its points: the tiles and the tag go.
    {
        CRawImageFile editor(CFileSpec(path.c_str()), true, 0);
        editor.CurrentSetting()->GetImageCorrection()->GetDustPoints().clear();
        ASSERT_EQ(editor.WriteSettings(), 0);
    }
    CRawImageFile emptied(CFileSpec(path.c_str()), false, 0);
    s.fFlow.StoreDustTiles(&emptied);
    EXPECT_EQ(DumpedTileTag(path), "");
    CRawImageFile reread(CFileSpec(path.c_str()), false, 0);
    CRawImageFile::CTempOpen open(&reread, true);
    EXPECT_EQ(CImageTileWriter(reread.GetImageFileDirectory()).GetTileCount(), 0u);
}

// The gain maps of a capture's points that lack them are asked for once its raw data has been
// read, and the processing servers make them; what is still missing afterwards (a point outside
// the frame) is reported on the standard error stream. Points of another back, dust removal
// switched off or points with maps ask for nothing.
TEST(CaptureFlowDustTiles, GeneratingGainMapsReportsWhatIsMissing)
{
    sSwitchSetup s;
    const CSourceInfo source = CaptureSource();
    sVxf capture;
    capture.fPreviewWidth = 0;
    capture.fSource = &source;
    capture.fSettings = {NewSetting(5000)};
    const std::string path = capture.Write(s.Path("capture.vxf"));
    const std::string key = CFileSpec(path.c_str()).GetFullPath();
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    ASSERT_NE(document.GetSourceInfo(), nullptr);
    ASSERT_NE(document.GetSourceInfo()->GetCaptureInfo(), nullptr);
    const std::string serial = GetBackSerialNumberString(document.GetSourceInfo()->GetCaptureInfo());

    const struct {
        const char* fName;
        bool fApply;
        std::string fSerial;
        bool fWithMap;
        double fX;
        bool fRead;       // the raw data was read for it
        bool fMapped;     // the point came back with a gain map
    } cases[] = {
        {"a point without gain map", true, "", false, 10, true, true},
        {"the back's own serial", true, serial, false, 10, true, true},
        {"a point outside the frame", true, "", false, -5000, true, false},
        {"another back's serial", true, "another back", false, 10, false, false},
        {"dust removal off", false, "", false, 10, false, false},
        {"every point has its map", true, "", true, 10, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        s.fFlow.GetRawCache()->RemoveItem(key);
        CImageCorrection correction;
        correction.SetApplyDustRemoval(c.fApply);
        correction.SetDustSerialNumber(c.fSerial);
        CDustPoint point(0, c.fX, 10, 3, 1);
        const float factors[4] = {1, 1, 1, 1};
        if (c.fWithMap)
            point.SetGainMap(factors, 4);
        correction.GetDustPoints().assign(1, point);
        testing::internal::CaptureStderr();
        s.fFlow.GenerateDustGainMaps(&document, &correction);
        const std::string errors = testing::internal::GetCapturedStderr();
        uint32_t count = 0;
        EXPECT_EQ(correction.GetDustPoints()[0].GetGainMap(count) != nullptr, c.fMapped);
        const bool reported = c.fApply && c.fSerial != "another back" && !c.fMapped;
        EXPECT_EQ(errors.find("Missing gain maps\n") != std::string::npos, reported) << errors;
        EXPECT_EQ(s.fFlow.GetRawCache()->Contains(key), c.fRead);
        EXPECT_FALSE(s.fFlow.IsRawReadPending(CFileSpec(path.c_str())));
    }
}

// Dust tiles stored into a file with a 16-bit preview: the file takes the tile store and keeps
// its raw samples, its preview and its other directories.
TEST(CaptureFlowDustTiles, AFileWithASixteenBitPreviewTakesTheTilesAndStaysWhole)
{
    sSwitchSetup s;
    const CSourceInfo source = CaptureSource();
    sVxf dusty;
    dusty.fSettings = {NewSetting(5000)};
    dusty.fSource = &source;
    dusty.fDust = {CDustPoint(0, 12, 12, 0, 1)};
    const std::string path = dusty.Write(s.Path("dusty.vxf"));
    const std::vector<uint16_t> preview = StoredPreview(path);
    const std::vector<uint16_t> raw = RawSamplesOf(path);
    ASSERT_EQ(preview.size(), 12u * 9u * 3u);
    ASSERT_FALSE(raw.empty());
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    const CRawCaptureInfo* record = document.GetSourceInfo()->GetCaptureInfo();
    const int32_t angle = int32_t(record->GetRotation()) - SensorRotationForType(record->GetCCDType());
    CTemplatePoint<double> position(12, 12);
    position.RotateInFrame(angle, record->GetImageWidth(), record->GetImageHeight());
    CDustPoint moved(0, 12, 12, 0, 1);
    moved.SetPosition(position.fX, position.fY);
    sProcessParams params;
    const std::string key = s.fFlow.GetTileController()->BuildKey(CFileSpec(path.c_str()), moved.GetBoundingRect(),
                                                                  &params, false, nullptr);
    uint16_t* pixels = new uint16_t[20 * 20 * 3]();
    for (size_t i = 0; i < 20 * 20 * 3; ++i)
        pixels[i] = uint16_t(i);
    ASSERT_EQ(s.fFlow.GetTileController()->PutTileByKey(key, 20, 20, &pixels, 0, 3, true), 0);
    s.fFlow.StoreDustTiles(&document);

    CRawImageFile reread(CFileSpec(path.c_str()), false, 0);
    EXPECT_TRUE(reread.ContainsRawData());
    EXPECT_NE(HeaderOf(path), nullptr);
    EXPECT_EQ(StoredPreview(path), preview);
    EXPECT_EQ(RawSamplesOf(path), raw);
    CFileSpec spec(path.c_str());
    spec.SetAccessMode(CFileSpec::kAccessReadOnly);
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
    CImageFileDirectory tree(stream.get(), true, false);
    CImageTileWriter stored(&tree);
    ASSERT_EQ(stored.GetTileCount(), 1u);
    // The settings are still there.
    EXPECT_EQ(reread.GetSettingCount(), 1);
}
