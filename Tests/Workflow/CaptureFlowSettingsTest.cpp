// Settings of files through the capture flow: adding one (what is written, what is redrawn, who
// hears of it), deleting, copying and counting those of the current file, deleting files and
// handing written files to automatic export. Exports record themselves through the same road.
// The flow's current file is set through the tests' access, as the switching of files would.
#include "ConvertedCapture.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "MiniTiff.h"
#include "MiniVxf.h"
#include "PrivateTemporaryFolder.h"
#include "UCaptureFlow.h"
#include "UColorSyncManagerNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "UPreferences.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "UResultCodes.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServerSaveFromKv.h"
#include "UThumbnailHandlerMacNG.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

struct sCaptureFlowTestPeer {
    static void MakeCurrent(CCaptureFlow& flow, const CFileSpec& file, int16_t index)
    {
        flow.fCurrentFileSpec = file;
        flow.fCurrentSettingIndex = index;
    }
    static void SetDocumentNotifier(CCaptureFlow& flow, CRawImageFileController* notifier)
    {
        flow.fDocumentNotifier = notifier;
    }
    static const CHistoryEntry* LastAdded(const CCaptureFlow& flow) { return flow.fHistoryEntry.get(); }
};

namespace {

using Peer = sCaptureFlowTestPeer;

// Records what the flow asks of the browser model instead of drawing or deleting.
class CNotingBrowser : public CThumbnailHandlerMacNG {
public:
    void UpdateThumbnail(const CFileSpec& spec, bool dontRead, bool dontCreate) override
    {
        fNotes.push_back("thumbnail " + spec.ActualName(true) + " " + std::to_string(dontRead) +
                         std::to_string(dontCreate));
    }
    void FileDeleted(const CFileSpec& spec) override { fNotes.push_back("dropped " + spec.ActualName(true)); }
    int32_t DeleteFileWithConfirmation(const CFileSpec& spec) override
    {
        fNotes.push_back("delete " + spec.ActualName(true));
        return 0;
    }
    int32_t AutoExport(const std::vector<CFileSpec>& files) override
    {
        for (const CFileSpec& file : files)
            fNotes.push_back("export " + file.ActualName(true));
        return 0;
    }
    void RefreshFull() override { fNotes.push_back("refresh"); }
    std::vector<std::string> fNotes;
};

class CNotingFlow : public CCaptureFlow {
public:
    using CCaptureFlow::CCaptureFlow;
    void RefreshBrowser(int32_t, bool) override { ++fRefreshes; }
    int32_t fRefreshes = 0;
};

void Listener(int32_t event, const CFileSpec& file, void*, void*, void* userData)
{
    static_cast<std::vector<std::string>*>(userData)->push_back(std::to_string(event) + " " + file.ActualName(true));
}

// A setting whose exposure is the value given; its description's capture type is `captureType`.
CHistoryEntry Setting(double exposure, int32_t captureType = 0, int32_t action = 0)
{
    CHistoryEntry entry(action, "", "", new CImageCorrection, new CImageDescription);
    entry.GetImageCorrection()->SetEV(exposure);
    entry.GetImageDescription()->SetCaptureType(captureType);
    return entry;
}

// What a raw file holds besides its settings, as the raw reader finds it: whether it opens as
// raw, its raw samples, its 16-bit preview and values of its EXIF and maker-note directories.
struct sRawContent {
    bool fOpens = false;
    std::vector<uint16_t> fRaw;
    std::vector<uint16_t> fPreview;
    int32_t fCCDType = -1;
    int32_t fBackModel = -1;
    std::string fHostRevision;
    std::string fUniqueId;

    explicit sRawContent(const std::string& path)
    {
        const std::unique_ptr<CRawTiffHeader> header = HeaderOf(path);
        fOpens = header != nullptr;
        if (header) {
            char text[64] = {};
            header->GetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, fCCDType);
            header->GetIntegerTag(kMakerNoteIfd, kBackModelMaker, fBackModel);
            if (header->GetStringTag(kMakerNoteIfd, kHostRevisionMaker, text, sizeof text))
                fHostRevision = text;
            if (header->GetStringTag(kExifIfd, kImageUniqueID, text, sizeof text))
                fUniqueId = text;
        }
        fRaw = RawSamplesOf(path);
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        int32_t width = 0, height = 0;
        bool marked = false;
        if (document.ReadUngainedPreview(nullptr, width, height, marked, false, false) == 0) {
            fPreview.resize(size_t(width) * size_t(height) * 3);
            if (document.ReadUngainedPreview(fPreview.data(), width, height, marked, false, false) != 0)
                fPreview.clear();
        }
    }
    bool operator==(const sRawContent&) const = default;
};

// A VXF as written for a capture, with a 16-bit preview of 12 x 9 pixels and no settings yet.
std::vector<uint8_t> VxfWithSixteenBitPreview()
{
    sMiniVxf vxf;
    vxf.fUngainedWidth = 12;
    vxf.fUngainedHeight = 9;
    vxf.fUngained.resize(12 * 9 * 3);
    for (size_t i = 0; i < vxf.fUngained.size(); ++i)
        vxf.fUngained[i] = uint16_t(100 + 7 * i);
    return vxf.Build();
}

class CaptureFlowSettings : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zr-flowsettings-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
        fHub.SetImageCorrection(&fCorrection);
        fHub.SetImageDescription(&fDescription);
        fBrowser.SetCaptureFlow(&fFlow);
        Peer::SetDocumentNotifier(fFlow, &fNotifier);
        fNotifier.AddListener(Listener, &fHeard);
        std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
        const CImageSetting preset(new CImageCorrection, new CImageDescription);
        coder->PutObject(CSetupHandler::kSettingKey, preset);
        const int32_t id =
            fSetups.AddItem(CFileSpec("/presets/Default.xml"), "Default", fSetups.GetUserFolder(), coder.release());
        fSetups.FindItem(id)->fDefault = 1;
        fSavedSetups = gSetupHandler;
        gSetupHandler = &fSetups;
        fSavedPreferences = gPreferences;
        gPreferences = &fPreferences;
    }
    void TearDown() override
    {
        Peer::SetDocumentNotifier(fFlow, nullptr);
        gSetupHandler = fSavedSetups;
        gPreferences = fSavedPreferences;
        fs::remove_all(fFolder);
    }
    CFileSpec Spec(const std::string& name) const { return CFileSpec((fFolder + "/" + name).c_str()); }
    void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream(fFolder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A VXF with the settings of the given exposures (the last one current), held by the model.
    CRawImageFile* Vxf(const std::string& name, const std::vector<double>& exposures = {1.0})
    {
        WriteFile(name, sMiniVxf().Build());
        {
            CRawImageFile document(Spec(name), false, 0);
            CRawImageFile::CTempOpen open(&document, false);
            document.ClearSettings();
            for (const double exposure : exposures)
                document.AddSetting(new CHistoryEntry(Setting(exposure)), -1);
            document.SetCurrentSettingIndex(int32_t(exposures.size()) - 1);
            EXPECT_EQ(document.Write(), 0);
        }
        fBrowser.AddFile(new CRawImageFile(Spec(name), false, 0));
        return fBrowser.FindFile(Spec(name), true);
    }
    // The settings as a new document reads them from the file: exposures, and the current index.
    std::vector<double> Stored(const std::string& name, int32_t* current = nullptr) const
    {
        CRawImageFile document(Spec(name), false, 0);
        std::vector<double> exposures;
        for (int32_t i = 0; i < document.GetSettingCount(); ++i)
            exposures.push_back(document.GetSetting(i)->GetImageCorrection()->GetEV());
        if (current)
            *current = document.GetCurrentSettingIndex();
        return exposures;
    }

    CPrivateTemporaryFolder fTemporaryFolder;
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CTaskManagerMac fTasks;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fHub;
    CNotingBrowser fBrowser;
    CNotingFlow fFlow{&fTasks, &fHub, &fBrowser};
    CRawImageFileController fNotifier{fTasks.NewMutex()};
    std::vector<std::string> fHeard;
    CSetupHandler fSetups{&fFlow};
    CSetupHandler* fSavedSetups = nullptr;
    CPreferences fPreferences;
    CPreferences* fSavedPreferences = nullptr;
    std::string fFolder;
};

}   // namespace

// Each outcome of adding a setting: what the file holds afterwards, what was redrawn, and that
// the listeners hear of the file every time.
TEST_F(CaptureFlowSettings, AddingASettingWritesItAndTellsTheListeners)
{
    struct sCase {
        const char* fName;
        double fExposure;           // of the added setting; the file's current one has 1
        bool fPreview;              // a rendered 16-bit preview comes with it
        bool fCurrent;              // the file is the flow's current file
        int16_t fResult;
        std::vector<std::string> fNotes;
        int32_t fRefreshes;
    };
    const std::vector<sCase> cases = {
        {"equal.vxf", 1.0, false, false, 0, {}, 0},
        {"changed.vxf", 1.5, false, false, 0, {"thumbnail changed.vxf 01"}, 0},
        {"rendered.vxf", 1.5, true, false, 0, {"thumbnail rendered.vxf 01"}, 0},
        {"current.vxf", 0.5, false, true, 0, {"thumbnail current.vxf 01"}, 1},
        {"currentequal.vxf", 1.0, false, true, 0, {}, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        Vxf(c.fName);
        if (c.fCurrent)
            Peer::MakeCurrent(fFlow, Spec(c.fName), 0);
        fBrowser.fNotes.clear();
        fHeard.clear();
        fFlow.fRefreshes = 0;
        CTaskContextSaveFromKv context(Spec(c.fName), Spec("out.tif"), nullptr, nullptr, false, false, true, nullptr,
                                       5, 0);
        std::vector<uint16_t> pixels(5 * 3 * 3);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint16_t(1000 + 100 * i);
        context.SetPreview(pixels, 5, 3);
        const CHistoryEntry setting = Setting(c.fExposure);
        EXPECT_EQ(fFlow.AddSettingToFile(Spec(c.fName), &setting, true, c.fPreview ? &context : nullptr), c.fResult);

        int32_t current = -1;
        EXPECT_EQ(Stored(c.fName, &current), (std::vector<double>{1.0, c.fExposure}));
        EXPECT_EQ(current, 1);
        EXPECT_EQ(fBrowser.fNotes, c.fNotes);
        EXPECT_EQ(fFlow.fRefreshes, c.fRefreshes);
        EXPECT_EQ(fHeard, std::vector<std::string>{std::string("1 ") + c.fName});
        if (c.fCurrent) {
            // The flow takes the new setting as the current file's, and keeps a copy of it.
            EXPECT_EQ(fFlow.GetCurrentSettingIndex(), 1);
            EXPECT_EQ(fFlow.GetCurrentFileSettingIndex(), 1);
            ASSERT_NE(Peer::LastAdded(fFlow), nullptr);
            EXPECT_EQ(Peer::LastAdded(fFlow)->GetImageCorrection()->GetEV(), c.fExposure);
            EXPECT_EQ(fFlow.GetImageData()->GetSetupId(), CSetupHandler::AddedSettingId(1));
            Peer::MakeCurrent(fFlow, CFileSpec(), -1);
        }
    }
}

// Files that take no setting answer -1 and are still announced; the file is left as it was.
TEST_F(CaptureFlowSettings, FilesThatTakeNoSettingAnswerMinusOneAndAreAnnounced)
{
    WriteFile("text.vxf", std::vector<uint8_t>(64, 'x'));   // no raw data, not in the model
    Vxf("gone.vxf");
    fs::remove(fFolder + "/gone.vxf");                       // the model holds it; the file cannot be opened
    for (const char* name : {"text.vxf", "gone.vxf", "never.vxf"}) {
        SCOPED_TRACE(name);
        fHeard.clear();
        const CHistoryEntry setting = Setting(1.0);
        EXPECT_EQ(fFlow.AddSettingToFile(Spec(name), &setting, true, nullptr), -1);
        EXPECT_EQ(fHeard, std::vector<std::string>{std::string("1 ") + name});
    }
    EXPECT_EQ(fs::file_size(fFolder + "/text.vxf"), 64u);
    EXPECT_FALSE(fs::exists(fFolder + "/gone.vxf"));
    EXPECT_FALSE(fs::exists(fFolder + "/never.vxf"));
    fHeard.clear();
    Vxf("kept.vxf");
    EXPECT_EQ(fFlow.AddSettingToFile(Spec("kept.vxf"), nullptr, true, nullptr), -1);
    EXPECT_EQ(Stored("kept.vxf"), std::vector<double>{1.0});
    EXPECT_EQ(fHeard, std::vector<std::string>{"1 kept.vxf"});
}

// A foreign image keeps its settings in its sidecar; its cached thumbnail is dropped and redrawn.
TEST_F(CaptureFlowSettings, AForeignFileWritesItsSidecar)
{
    sMiniTiff tiff;
    tiff.fBits = 8;
    WriteFile("picture.tif", tiff.Build());
    CRawImageFile* document = fBrowser.CreateForeignImageFile(Spec("picture.tif"), 0);
    ASSERT_NE(document, nullptr);
    fBrowser.AddFile(document);
    const CHistoryEntry setting = Setting(0.7);
    EXPECT_EQ(fFlow.AddSettingToFile(Spec("picture.tif"), &setting, true, nullptr), 0);
    EXPECT_TRUE(fs::exists(fFolder + "/picture.tif.zevs"));
    EXPECT_EQ(fBrowser.fNotes, (std::vector<std::string>{"dropped picture.tif", "thumbnail picture.tif 11"}));
    EXPECT_EQ(fHeard, std::vector<std::string>{"1 picture.tif"});
    std::unique_ptr<CRawImageFile> reread(fBrowser.CreateForeignImageFile(Spec("picture.tif"), 0));
    ASSERT_NE(reread, nullptr);
    ASSERT_GE(reread->GetSettingCount(), 1);
    EXPECT_EQ(reread->CurrentSetting()->GetImageCorrection()->GetEV(), 0.7);
}

// The capture type of the current file goes into a setting added to it; another file keeps the
// type its setting carries, which is its own.
TEST_F(CaptureFlowSettings, OnlyTheCurrentFileTakesTheFlowsCaptureType)
{
    Vxf("micro.vxf");
    Vxf("current.vxf");
    fFlow.SetCaptureType(7);
    Peer::MakeCurrent(fFlow, Spec("current.vxf"), 0);
    for (const char* name : {"micro.vxf", "current.vxf"}) {
        const CHistoryEntry setting = Setting(1.0, 2);
        ASSERT_EQ(fFlow.AddSettingToFile(Spec(name), &setting, false, nullptr), 0);
    }
    CRawImageFile micro(Spec("micro.vxf"), false, 0);
    EXPECT_EQ(micro.CurrentSetting()->GetImageDescription()->GetCaptureType(), 2);
    CRawImageFile current(Spec("current.vxf"), false, 0);
    EXPECT_EQ(current.CurrentSetting()->GetImageDescription()->GetCaptureType(), 7);
    // Not made current: the flow's index stays.
    EXPECT_EQ(fFlow.GetCurrentSettingIndex(), 0);
}

// Deleting a setting of the current file: the flow's index follows the settings that remain,
// and a setting that is not there changes nothing.
TEST_F(CaptureFlowSettings, DeletingASettingOfTheCurrentFile)
{
    struct sCase {
        const char* fName;
        int16_t fFlowIndex;
        int32_t fDelete;
        int32_t fResult;
        int16_t fFlowIndexAfter;
        std::vector<double> fStored;
    };
    const std::vector<sCase> cases = {
        {"before", 2, 0, 0, 1, {2, 3}},
        {"current", 1, 1, 0, -1, {1, 3}},
        {"after", 0, 2, 0, 0, {1, 2}},
        {"missing", 1, 5, kErrFailed, 1, {1, 2, 3}},
        {"negative", 1, -1, kErrFailed, 1, {1, 2, 3}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        const std::string name = std::string(c.fName) + ".vxf";
        Vxf(name, {1, 2, 3});
        Peer::MakeCurrent(fFlow, Spec(name), c.fFlowIndex);
        fHeard.clear();
        EXPECT_EQ(fFlow.DeleteCurrentFileSetting(c.fDelete), c.fResult);
        EXPECT_EQ(fFlow.GetCurrentSettingIndex(), c.fFlowIndexAfter);
        EXPECT_EQ(Stored(name), c.fStored);
        EXPECT_EQ(fHeard.size(), c.fResult == 0 ? 1u : 0u);
    }
    Peer::MakeCurrent(fFlow, CFileSpec(), -1);
    EXPECT_EQ(fFlow.DeleteCurrentFileSetting(0), kErrFailed);
}

// The preset menus reach the current file's settings by count and by copy; -1 is the flow's
// current index, and without one there is nothing to copy.
TEST_F(CaptureFlowSettings, CopyingAndCountingTheCurrentFilesSettings)
{
    EXPECT_EQ(fFlow.GetCurrentFileSettingCount(), 0);
    EXPECT_EQ(fFlow.CopyCurrentFileSetting(0), nullptr);
    Vxf("three.vxf", {1, 2, 3});
    Peer::MakeCurrent(fFlow, Spec("three.vxf"), -1);
    EXPECT_EQ(fFlow.CopyCurrentFileSetting(-1), nullptr);
    EXPECT_EQ(fFlow.GetCurrentFileSettingCount(), 3);
    EXPECT_EQ(fSetups.GetAddedSettingsMenuCount(), 4);   // the header and three settings
    Peer::MakeCurrent(fFlow, Spec("three.vxf"), 1);
    const std::unique_ptr<CHistoryEntry> copy = fFlow.CopyCurrentFileSetting(-1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetImageCorrection()->GetEV(), 2.0);
    EXPECT_EQ(fFlow.CopyCurrentFileSetting(3), nullptr);
    // The setup handler names the file's current setting by its id from 500 on.
    EXPECT_EQ(fSetups.GetCurrentSettingId(), CSetupHandler::AddedSettingId(2));
    // A current file the model does not hold is opened for the call.
    fBrowser.RemoveFile(Spec("three.vxf"));
    EXPECT_EQ(fFlow.GetCurrentFileSettingCount(), 3);
    ASSERT_NE(fFlow.CopyCurrentFileSetting(0), nullptr);
}

// Deleting the current file closes it first; another file leaves the current one alone.
TEST_F(CaptureFlowSettings, DeletingFiles)
{
    Vxf("a.vxf");
    Vxf("b.vxf");
    Peer::MakeCurrent(fFlow, Spec("a.vxf"), 0);
    EXPECT_FALSE(fFlow.DeleteFile(Spec("b.vxf")));
    EXPECT_EQ(fFlow.GetCurrentFileSpec().GetPath(), Spec("a.vxf").GetPath());
    EXPECT_TRUE(fFlow.DeleteFile(Spec("a.vxf")));
    EXPECT_FALSE(fFlow.HasCurrentFile());
    // Closing the current file hands the emptied file to the browser models' marks before the delete.
    EXPECT_EQ(fBrowser.fNotes, (std::vector<std::string>{"delete b.vxf", "dropped b.vxf", "thumbnail  11",
                                                          "thumbnail  11", "delete a.vxf", "dropped a.vxf"}));
    EXPECT_EQ(fBrowser.FindFile(Spec("a.vxf"), true), nullptr);
    EXPECT_EQ(fBrowser.FindFile(Spec("b.vxf"), true), nullptr);
}

// Written files go to automatic export only while the preference is on.
TEST_F(CaptureFlowSettings, WrittenFilesGoToAutomaticExportWhenItIsOn)
{
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        fBrowser.fNotes.clear();
        fPreferences.SetAutoExport(on);
        fFlow.RawFilesWritten({Spec("a.vxf"), Spec("b.vxf")});
        fFlow.OpenFile(Spec("c.vxf"));
        const std::vector<std::string> exported = {"export a.vxf", "export b.vxf", "export c.vxf"};
        EXPECT_EQ(fBrowser.fNotes, on ? exported : std::vector<std::string>());
    }
}

namespace {

// The export server's development, standing in for the line path: the output rows are the raw
// samples of the document as the server's thread reads them from the file, once the main thread
// has had its chance to rewrite the file (`gWaitForMain`).
std::atomic<bool> gDeveloping{false};
std::atomic<bool> gMainDone{false};
bool gWaitForMain = false;

bool RawDevelopment(CCameraImage*, CStream* output, CRawImageFile* document, CProgress*, sProcessParams& job, bool*,
                    bool)
{
    gDeveloping = true;
    for (int32_t i = 0; gWaitForMain && !gMainDone && i < 500; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int32_t count = 0;
    document->ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
    std::vector<uint16_t> raw(size_t(std::max(count, 1)), 0);
    if (count <= 0 || document->ReadRawData(raw.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr) != count)
        return false;
    std::vector<uint16_t> row(size_t(job.fRect.GetWidth()) * 3);
    size_t next = 0;
    for (int32_t y = job.fRect.fTop; y < job.fRect.fBottom; ++y) {
        for (uint16_t& value : row)
            value = raw[next++ % raw.size()];
        output->WriteBytes(row.data(), int32_t(row.size() * 2));
    }
    return true;
}

class CaptureFlowRecordedExports : public CaptureFlowSettings {
protected:
    void SetUp() override
    {
        CaptureFlowSettings::SetUp();
        CTaskServerSaveFromKv::SetProcessImage(RawDevelopment);
        CTaskServerSaveFromKv::SetFreeSpaceSource([](const CFileSpec&) { return 1e12; });
        auto* hub = new CImageDataMacNG;
        hub->SetColorManager(&fColors, false);
        fServer = new CTaskServerSaveFromKv(hub, &fFlow, nullptr, fTasks.NewMutex(), &fTasks, nullptr);
        ASSERT_NE(fTasks.AddTask(fServer), 0);
        gWaitForMain = false;
        gDeveloping = false;
        gMainDone = false;
    }
    void TearDown() override
    {
        CTaskServerSaveFromKv::SetProcessImage(nullptr);
        CTaskServerSaveFromKv::SetFreeSpaceSource(nullptr);
        CaptureFlowSettings::TearDown();
    }
    // An export of the file into `name` that records itself with action 5.
    int32_t Submit(const std::string& source, const std::string& name, bool fastPreview)
    {
        auto setting = std::make_unique<CHistoryEntry>(Setting(1.0));
        setting->GetImageCorrection()->SetMode(1);
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(Spec(name)));
        auto* context = new CTaskContextSaveFromKv(Spec(source), Spec(name), std::move(stream), std::move(setting),
                                                   false, fastPreview, true, nullptr, 5, 0);
        context->fJpegQuality = 800;
        return fTasks.AddJob(context, "Export", false);
    }
    void Finish()
    {
        while (fTasks.CountActiveJobs(kServerKindSaveFromKv) > 0)
            fTasks.WaitForKind(kServerKindSaveFromKv);
    }
    std::vector<char> Bytes(const std::string& name) const
    {
        std::ifstream in(fFolder + "/" + name, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }

    CColorSyncManagerNG fColors{std::vector<std::string>{CColorSyncManagerNG::BuiltInProfileFolder()}};
    CTaskServerSaveFromKv* fServer = nullptr;   // the task manager's
};

}   // namespace

// An export that records itself leaves a history entry of action 5, named after the export, in
// its source; a new document reads it back as the file's current setting.
TEST_F(CaptureFlowRecordedExports, AnExportRecordsItselfInItsSource)
{
    Vxf("source.vxf");
    fHeard.clear();
    ASSERT_NE(Submit("source.vxf", "source.jpg", true), 0);
    Finish();
    EXPECT_TRUE(fs::exists(fFolder + "/source.jpg"));
    CRawImageFile document(Spec("source.vxf"), false, 0);
    ASSERT_EQ(document.GetSettingCount(), 2);
    EXPECT_EQ(document.GetCurrentSettingIndex(), 1);
    const auto* entry = dynamic_cast<const CHistoryEntry*>(document.GetSetting(1));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetAction(), 5);
    EXPECT_EQ(entry->GetExportName(), "source.jpg");
    EXPECT_EQ(fHeard, std::vector<std::string>{"1 source.vxf"});
}

// A setting added on the main thread while the export server develops the same file: the file
// stays whole with the new setting, and the export's pixels are those of the same export with
// nothing added meanwhile.
TEST_F(CaptureFlowRecordedExports, ASettingAddedWhileTheFileIsDevelopedLeavesBothWhole)
{
    Vxf("quiet.vxf");
    Vxf("busy.vxf");
    ASSERT_NE(Submit("quiet.vxf", "quiet.tif", false), 0);
    Finish();
    const std::vector<char> quiet = Bytes("quiet.tif");
    ASSERT_GT(quiet.size(), 1000u);

    gWaitForMain = true;
    gDeveloping = false;
    ASSERT_NE(Submit("busy.vxf", "busy.tif", false), 0);
    for (int32_t i = 0; !gDeveloping && i < 1000; ++i) {
        fTasks.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(gDeveloping);
    const CHistoryEntry setting = Setting(2.5);
    EXPECT_EQ(fFlow.AddSettingToFile(Spec("busy.vxf"), &setting, false, nullptr), 0);
    gMainDone = true;
    Finish();
    EXPECT_EQ(Bytes("busy.tif"), quiet);
    // The export's record follows the added setting.
    EXPECT_EQ(Stored("busy.vxf"), (std::vector<double>{1.0, 2.5, 1.0}));
    CRawImageFile document(Spec("busy.vxf"), false, 0);
    CRawImageFile::CTempOpen open(&document, true);
    EXPECT_FALSE(open.Failed());
    EXPECT_TRUE(document.ContainsRawData());
}

namespace {

void StatusCallback(int32_t event, int32_t zero, void* data)
{
    static_cast<std::vector<std::string>*>(data)->push_back(std::to_string(event) + " " + std::to_string(zero));
}

}   // namespace

// The status callback hears of the current file only; the document listeners hear of the
// current file, except the flow itself, which sent the notice.
TEST_F(CaptureFlowSettings, NoticesOfTheCurrentFile)
{
    std::vector<std::string> status;
    CCaptureFlow flow(&fHub, nullptr, nullptr, &fBrowser, nullptr, nullptr, StatusCallback, &status);
    Peer::SetDocumentNotifier(flow, &fNotifier);
    fNotifier.AddListener(Listener, &flow);   // the flow's own entry is never called
    Peer::MakeCurrent(flow, Spec("a.vxf"), 0);
    flow.NotifyIfCurrentFile(Spec("b.vxf"));
    EXPECT_TRUE(status.empty());
    flow.NotifyIfCurrentFile(Spec("a.vxf"));
    EXPECT_EQ(status, std::vector<std::string>{"4 0"});
    flow.NotifyDocumentListeners(CRawImageFileController::kEventCurrentSettingChanged);
    EXPECT_EQ(fHeard, std::vector<std::string>{"4 a.vxf"});
    fNotifier.RemoveListener(&flow);
    Peer::SetDocumentNotifier(flow, nullptr);
}

// Adding a setting to a VXF that keeps a 16-bit preview rewrites its first directory only: the
// file still opens as raw with the same raw samples, preview and directories, and holds the
// setting, with or without a rendered preview coming with it.
TEST_F(CaptureFlowSettings, ASettingAddedToAFileWithASixteenBitPreviewKeepsTheRest)
{
    std::vector<uint16_t> rendered(5 * 3 * 3);
    for (size_t i = 0; i < rendered.size(); ++i)
        rendered[i] = uint16_t(1000 + 100 * i);
    for (const bool withPreview : {false, true}) {
        SCOPED_TRACE(withPreview ? "with a rendered preview" : "alone");
        const std::string name = withPreview ? "rendered.vxf" : "plain.vxf";
        WriteFile(name, VxfWithSixteenBitPreview());
        const sRawContent before(fFolder + "/" + name);
        ASSERT_TRUE(before.fOpens);
        ASSERT_FALSE(before.fRaw.empty());
        ASSERT_EQ(before.fPreview.size(), 12u * 9u * 3u);
        CTaskContextSaveFromKv context(Spec(name), Spec("out.tif"), nullptr, nullptr, false, false, true, nullptr, 5,
                                       0);
        context.SetPreview(rendered, 5, 3);
        for (const double exposure : {1.5, 2.0}) {
            const CHistoryEntry setting = Setting(exposure);
            EXPECT_EQ(fFlow.AddSettingToFile(Spec(name), &setting, true, withPreview ? &context : nullptr), 0);
        }
        // The file had no setting: the document's default one comes first.
        const std::vector<double> stored = Stored(name);
        ASSERT_EQ(stored.size(), 3u);
        EXPECT_EQ(stored[1], 1.5);
        EXPECT_EQ(stored[2], 2.0);
        sRawContent after(fFolder + "/" + name);
        EXPECT_TRUE(after.fOpens);
        EXPECT_EQ(after.fRaw, before.fRaw);
        // The raw header's 16-bit preview is the file's own: a rendered one does not replace it.
        EXPECT_EQ(after.fPreview, before.fPreview);
        EXPECT_EQ(after, before);
    }
}

// An export that records itself into a source with a 16-bit preview leaves the source whole.
TEST_F(CaptureFlowRecordedExports, ASourceWithASixteenBitPreviewStaysWhole)
{
    WriteFile("source.vxf", VxfWithSixteenBitPreview());
    const sRawContent before(fFolder + "/source.vxf");
    ASSERT_TRUE(before.fOpens);
    ASSERT_NE(Submit("source.vxf", "source.jpg", true), 0);
    Finish();
    EXPECT_TRUE(fs::exists(fFolder + "/source.jpg"));
    CRawImageFile document(Spec("source.vxf"), false, 0);
    ASSERT_EQ(document.GetSettingCount(), 2);
    const auto* entry = dynamic_cast<const CHistoryEntry*>(document.GetSetting(1));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetExportName(), "source.jpg");
    EXPECT_EQ(sRawContent(fFolder + "/source.vxf"), before);
}
