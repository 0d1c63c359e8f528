// Changing many files at once through the capture flow, and undoing and redoing it: what reaches
// the files (settings read back, XMP data, approval, names), the answer, the undo records, the
// events in their order, progress and cancel, failures and renames; then the approval of the
// current and previewed file and the collection by approval.
#include "ExternalProgram.h"
#include "ExternalTools.h"
#include "FixtureFolder.h"
#include "FlowTestCamera.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "MiniVxf.h"
#include "PrivateTemporaryFolder.h"
#include "TestMessageFactory.h"
#include "UCaptureFlow.h"
#include "UCropGeometry.h"
#include "UForeignImageWriter.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "ULensTables.h"
#include "UMetaCollection.h"
#include "UMutex.h"
#include "UPreferences.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "URawImageUndo.h"
#include "USetupHandler.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTaskManagerMac.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTiffTags.h"
#include "UTokenNameHandler.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// These masks pick which parts of a preset a batch copies. kAllGroups sets bits 0 to 16 (0x1FFFF),
// which the flow treats as a whole preset: the new setting is then named after the preset. A
// smaller mask names it after the file's own setting instead. Several bits can belong to one tool,
// as CountToolGroups() shows further down, where bits 0 and 7 together count once.
constexpr uint32_t kLens = 1u << 8;
constexpr uint32_t kDust = 1u << 15;
constexpr uint32_t kExposureGroup = 1u << 7;   // one tool: exposure
constexpr uint32_t kAllGroups = (1u << 17) - 1;
// Two different backs, so that a batch can hold files whose dust points must not be mixed. Vxf()
// puts the number into the upper half of the image id, and Serial() reads it back as text.
constexpr int32_t kBackA = 1111, kBackB = 2222;

// Records what the flow asks of the browser model instead of drawing.
class CBatchBrowser : public CThumbnailHandlerMacNG {
public:
    // The base class is not called, so nothing is read or drawn. The two flags are written as
    // digits in the order of the parameters: "thumbnail a.vxf 01" means that reading is allowed
    // (dontRead 0) and creating is not (dontCreate 1).
    void UpdateThumbnail(const CFileSpec& spec, bool dontRead, bool dontCreate) override
    {
        fNotes.push_back("thumbnail " + spec.ActualName(true) + " " + std::to_string(dontRead) +
                         std::to_string(dontCreate));
    }
    // All four overrides write to the same list, so a test can also check the order between
    // different calls, for example that "dropped j.jpg" comes before "thumbnail j.jpg 01".
    void FileDeleted(const CFileSpec& spec) override { fNotes.push_back("dropped " + spec.ActualName(true)); }
    void StartViewProgress() override { fNotes.push_back("view progress"); }
    void StopViewProgress() override { fNotes.push_back("view progress ends"); }
    std::vector<std::string> fNotes;
};

// A progress whose user cancels once it has been asked `fAnswersBeforeCancel` times; it keeps
// the text it was started with.
class CCancellingProgress : public CProgress {
public:
    // The base class still starts, so IsRunning() and the sub-ranges behave as in a real run and
    // the tests can ask for them afterwards. A null text is kept as an empty one, because a
    // std::string must not be assigned a null pointer.
    void Start(int32_t maximum, const char* text, bool flag1, bool flag2) override
    {
        fStartText = text ? text : "";
        CProgress::Start(maximum, text, flag1, flag2);
    }
    // The count goes up before it is compared. With fAnswersBeforeCancel at 2, the first and
    // second question get false, the third gets true, and so does each later one.
    bool IsCancelled() override { return ++fAsked > fAnswersBeforeCancel; }
    std::string fStartText;
    // High enough that a test which leaves it alone, such as the undo of sixty records, is not
    // cancelled on its way.
    int32_t fAnswersBeforeCancel = 1000;
    int32_t fAsked = 0;
};

// The flow with its servers and caches, with the current and previewed file the tests set and
// the notices of the view.
class CBatchFlow : public CCaptureFlow {
public:
    // The manager must be in place before the caches and servers are created, because the caches
    // hold mutexes that come from it. The flow owns the manager, so a caller that passes one must
    // not delete it. The browser is dereferenced at the end and must not be null.
    CBatchFlow(CImageData* imageData, CThumbnailHandler* browser, CTaskManager* manager)
        : CCaptureFlow(imageData, nullptr, nullptr, browser)
    {
        SetOwnedTaskManager(manager ? manager : new COneProcessorManager);
        CreateCaches();
        StartServers();
        browser->SetCaptureFlow(this);
    }
    // Only noted, nothing is loaded. The text holds the setting id and the load flag, so "refresh"
    // followed by an id and 1 means that the view was told to load that setting.
    void RefreshBrowser(int32_t settingId, bool load) override
    {
        fNotices.push_back("refresh " + std::to_string(settingId) + " " + std::to_string(load));
    }
    void PreviewNewFileShown(bool) override { fNotices.push_back("shown"); }
    // A fixed clock, so that whatever the flow stamps with the current time does not depend on
    // when the tests run.
    CDateTime GetCurrentDateTime() override { return CDateTime(2026, 5, 14, 12, 0, 0, 7200); }
    // Sets the flow's members directly, without the loading that opening a file would bring. The
    // source record is copied, so the caller's may be a local one, and changes the flow makes are
    // seen through CurrentSource() and not in the caller's record. Null leaves the file without a
    // record. Index 0 fits the files of Vxf(), which hold a single setting.
    void SetCurrent(const CFileSpec& file, const CSourceInfo* source, int16_t index = 0)
    {
        fCurrentFileSpec = file;
        fCurrentSettingIndex = index;
        fCurrentSource = source ? std::make_unique<CSourceInfo>(*source) : nullptr;
    }
    // Works like SetCurrent(), with a copy of the record and null for none, but for the previewed
    // file, which has no setting index here.
    void SetPreviewed(const CFileSpec& file, const CSourceInfo* source)
    {
        fPreviewFileSpec = file;
        fPreviewSource = source ? std::make_unique<CSourceInfo>(*source) : nullptr;
    }
    void UseProgress(CProgress* progress) { SetProgress(progress); }
    int16_t CurrentIndex() const { return fCurrentSettingIndex; }
    const CSourceInfo* CurrentSource() const { return fCurrentSource.get(); }
    const CSourceInfo* PreviewSource() const { return fPreviewSource.get(); }
    std::vector<std::string> fNotices;
};

// The user data is the list given to AddListener(), which has to outlive the registration. An
// event about one file reads "5 a.vxf"; an event without a file is the bare number, as the "7"
// that ends a batch with changed XMP data.
void Listener(int32_t event, const CFileSpec& file, void*, void*, void* userData)
{
    const std::string name = file.ActualName(true);
    static_cast<std::vector<std::string>*>(userData)->push_back(std::to_string(event) +
                                                                (name.empty() ? "" : " " + name));
}

// A capture record of one back; with a settings block whose byte 23 says whether the lens is a
// manual one (no block at all: the record cannot say, which counts as a manual lens).
enum class eLens { kAutofocus, kManual, kNoBlock };
// For kNoBlock the kind and the length keep their defaults, and this is what leaves the record
// without an answer about the lens. By the rule below, byte 23 lies at index 25, inside the 34
// bytes announced.
CSourceInfo Source(int32_t back, eLens lens)
{
    CSourceInfo source;
    source.SetSourceType(1);
    CRawCaptureInfo* capture = source.GetCaptureInfo();
    capture->fBackType = 1;
    capture->fBackSerial = back;
    if (lens != eLens::kNoBlock) {
        capture->fSettingsKind = 2;
        capture->fSettingsLength = 34;
        // Block byte k is stored at k + 1 below 16 and k + 2 above.
        capture->fSettingsBlock[23 + 2] = lens == eLens::kManual ? 1 : 0;
    }
    return source;
}

// What a VXF of the tests holds: its back (the upper half of its image id, as a VXF's capture
// record takes it), its lens (the camera's imprint in its maker note), its camera's horizon in
// tenths of a degree (none: -1) and one setting (the current one) with a name, an exposure, a
// rotation, lens values and dust points.
struct sVxf {
    // The defaults are chosen to differ from what the tests' presets bring. Lens type 5 and
    // distance 3.0 stand against 0 and 2.0 in the lens test, so a file that kept its own values
    // can be told from one that took the preset's. An approval of 1 is what a file reads as when
    // none has been set.
    int32_t fBack = kBackA;
    eLens fLens = eLens::kAutofocus;
    int32_t fHorizonTenths = -1;
    std::string fInfo = "Warm";
    double fExposure = 1.0;
    double fRotation = 0;
    int32_t fLensType = 5, fAperture = 30;
    double fDistance = 3.0;
    int32_t fDustPoints = 0;
    int32_t fApproval = 1;
};

// A setting of the given name and exposure.
CHistoryEntry* NewSetting(const std::string& info, double exposure)
{
    // The caller owns the result. Tests that only need it to fill a preset keep it in a
    // unique_ptr, while Vxf() hands it on to the document with AddSetting().
    auto* entry = new CHistoryEntry(0, "", "", new CImageCorrection, new CImageDescription);
    entry->SetInfo(info);
    entry->GetImageCorrection()->SetEV(exposure);
    return entry;
}

// What a file holds as a new document reads it.
struct sStored {
    // The -1 defaults are values the tests do not expect from a file that could be read, so a
    // document that could not be made or has no current setting shows up as a failed comparison
    // instead of passing by chance.
    int32_t fCount = 0;
    int32_t fCurrent = -1;
    std::string fInfo;
    int32_t fAction = -1;
    double fExposure = 0;
    double fRotation = 0;
    tRelativeCrop fCrop;
    int32_t fLensType = 0, fAperture = 0;
    double fDistance = 0;
    size_t fDustPoints = 0;
    int32_t fApproval = -1;
    std::string fSubject, fCreator, fRating;
    std::string fKeyword;   // the first IPTC keyword, which mirrors the subject
};

struct sBatchSetup {
    // The flow owns the task manager given (a new one when none is).
    explicit sBatchSetup(CTaskManager* manager = nullptr) : fFlow(&fImageData, &fBrowser, manager)
    {
        // The image data works on the setup's own correction and description. A test can therefore
        // change fCorrection directly to act as the user who moves a slider.
        fImageData.SetImageCorrection(&fCorrection);
        fImageData.SetImageDescription(&fDescription);
        fFlow.SetDocumentNotifier(&fNotifier);
        fNotifier.AddListener(Listener, &fHeard);
        // The English texts are loaded because some tests compare whole sentences, such as the
        // alert of a failed rename and the "Restoring images" of the undo's progress.
        fCatalogue.fEnglishFile =
            std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
        fCatalogue.LoadTables();
        // The default preset, which a foreign file without settings of its own starts from.
        const std::unique_ptr<CHistoryEntry> plain(NewSetting("", 1.0));
        fSetups.FindItem(Preset("Default", *plain))->fDefault = 1;
        // Both globals are swapped for members of this setup and put back by the destructor.
        // Setups that overlap in time must therefore end in the reverse order of their creation,
        // or a global is left pointing to a setup that has gone.
        fSavedSetups = gSetupHandler;
        gSetupHandler = &fSetups;
        fSavedPreferences = gPreferences;
        gPreferences = &fPreferences;
    }
    ~sBatchSetup()
    {
        // The notifier is declared after the flow and so is destroyed before it. The flow has to
        // let go of it here, while both still exist.
        fFlow.SetDocumentNotifier(nullptr);
        // A progress belongs to the test that set it, not to the flow, so the flow must not carry
        // the pointer into its own destruction.
        fFlow.UseProgress(nullptr);
        gSetupHandler = fSavedSetups;
        gPreferences = fSavedPreferences;
    }
    std::string Path(const std::string& name) const { return fFolder / name; }
    CFileSpec Spec(const std::string& name) const { return CFileSpec(Path(name).c_str()); }

    // A preset of the setup handler holding the setting; its id.
    int32_t Preset(const std::string& name, const CImageSetting& setting)
    {
        // The setting is put into a key coder without a stream behind it, under the key by which
        // the handler finds a setting. AddItem() takes the released coder over. The path only
        // gives the item a file of its own to be known by; nothing is written there. The returned
        // id is what ModifyImages() takes to apply the preset.
        std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
        coder->PutObject(CSetupHandler::kSettingKey, setting);
        return fSetups.AddItem(CFileSpec(("/presets/" + name + ".xml").c_str()), name, fSetups.GetUserFolder(),
                               coder.release());
    }
    // A VXF written as described, held by the browser model.
    CRawImageFile* Vxf(const std::string& name, const sVxf& v = sVxf())
    {
        // A file comes about in three steps: the container with its tags is built and written,
        // then a document opens it and replaces its settings by the one described, and last the
        // browser gets a fresh document that reads the finished file. The returned pointer stays
        // the browser's.
        sMiniVxf vxf;
        // The back fills the upper 32 bits and a running number the lower ones, so each file of a
        // setup has an id of its own: the first file of back 1111 gets (1111 << 32) | 1. The step
        // through uint32_t keeps a negative back from spreading its sign over the upper bits.
        const uint64_t id = (uint64_t(uint32_t(v.fBack)) << 32) | uint64_t(++fImageIds);
        // The lambda refers to the locals of this call, so it may only run before the call
        // returns. Build() below calls for the tags in time.
        vxf.fExtraTags = [&](CRawTiffHeader& header) {
            header.SetImageUniqueID(id);
            if (v.fLens != eLens::kNoBlock) {
                auto* imprint = static_cast<uint8_t*>(CRawTiffTag::NewData(34));
                // The buffer is cleared first because its 34 bytes go into the file whole,
                // including those that are not set here. The indexes follow the layout given in
                // Source(): index 1 is block byte 0, and index 25 is byte 23, the one that marks a
                // manual lens.
                std::fill(imprint, imprint + 34, uint8_t(0));
                imprint[1] = 0x40;
                imprint[23 + 2] = v.fLens == eLens::kManual ? 1 : 0;
                header.SetTagData(kMakerNoteIfd, kStandardImprintMaker, imprint, 34, true, eTiffUndefined);
            }
            // The tilt is stored in twelve bits: the upper four go into the high half of byte 15,
            // the lower eight into byte 16. 3599 is 0xE0F and gives 0xE0 and 0x0F; 35 is 0x23 and
            // gives 0x00 and 0x23. With -1 the tag is left out altogether, which is how a camera
            // that recorded no horizon looks.
            if (v.fHorizonTenths >= 0) {
                auto* bytes = static_cast<uint8_t*>(CRawTiffTag::NewData(17));
                std::fill(bytes, bytes + 17, uint8_t(0));
                bytes[0] = 2;
                bytes[15] = uint8_t((v.fHorizonTenths >> 4) & 0xF0);
                bytes[16] = uint8_t(v.fHorizonTenths & 0xFF);
                header.SetTagData(kMakerNoteIfd, kTiltImprintDataTag, bytes, 17, true, eTiffUndefined);
            }
        };
        WriteFile(Path(name), vxf.Build());
        {
            // The inner block ends the temporary opening and the document before the browser's own
            // document is made, so that one reads the file as it was finally written.
            CRawImageFile document(Spec(name), false, 0);
            CRawImageFile::CTempOpen open(&document, false);
            EXPECT_FALSE(open.Failed());
            // Whatever settings the document starts with are dropped, so that the described one
            // stands at index 0 and a batch that adds one setting gives a count of 2 and a current
            // index of 1.
            document.ClearSettings();
            CHistoryEntry* setting = NewSetting(v.fInfo, v.fExposure);
            CImageCorrection& correction = *setting->GetImageCorrection();
            correction.SetVLensType(v.fLensType);
            correction.SetLensAperture(v.fAperture);
            correction.SetVLensDistance(v.fDistance);
            setting->GetImageDescription()->SetRotation(v.fRotation);
            document.AddSetting(setting, -1);
            document.SetCurrentSettingIndex(0);
            // The points are put into the setting the document now holds, reached through
            // CurrentSetting(), and they have to be there before Write() or they would not reach
            // the file.
            if (v.fDustPoints > 0)
                document.CurrentSetting()->GetImageCorrection()->GetDustPoints().assign(size_t(v.fDustPoints),
                                                                                        CDustPoint(0, 5, 5, 2, 1));
            // 1 is skipped because an untouched file reads as 1 anyway.
            if (v.fApproval != 1)
                document.SetApproval(v.fApproval);
            EXPECT_EQ(document.Write(), 0);
        }
        fBrowser.AddFile(new CRawImageFile(Spec(name), false, 0));
        return fBrowser.FindFile(Spec(name), true);
    }
    // A small JPEG of our own held by the browser model as a foreign document.
    CRawImageFile* Jpeg(const std::string& name)
    {
        // The browser makes the document, since a foreign image needs settings of its own that the
        // image does not contain; it starts from the default preset set up in the constructor.
        // When that fails, null is returned and nothing is added, so a caller that goes on to use
        // the result would stop there.
        sForeignImageParameters parameters;
        parameters.fWidth = 64;
        parameters.fHeight = 48;
        EXPECT_TRUE(WriteForeignImage(Path(name), parameters));
        CRawImageFile* document = fBrowser.CreateForeignImageFile(Spec(name), 0);
        EXPECT_NE(document, nullptr);
        if (document)
            fBrowser.AddFile(document);
        return document;
    }
    sStored Stored(const std::string& name) const
    {
        // A new document is made on each call, so the values come from the disk and not from the
        // documents that the browser holds and the batch has changed in memory. This is what lets
        // the tests say that a change reached the file.
        sStored s;
        // The kind is told by the name alone, so the JPEGs of these tests must end in ".jpg", also
        // after a rename. The const_cast is needed because the browser's method that makes foreign
        // documents is not const.
        const bool foreign = name.ends_with(".jpg");
        std::unique_ptr<CRawImageFile> document(
            foreign ? const_cast<CBatchBrowser&>(fBrowser).CreateForeignImageFile(Spec(name), 0)
                    : new CRawImageFile(Spec(name), false, 0));
        if (!document)
            return s;
        s.fCount = document->GetSettingCount();
        s.fCurrent = document->GetCurrentSettingIndex();
        // A document without a current setting leaves the values of the setting at their defaults.
        // The action is read only if the setting is a history entry, otherwise it stays -1.
        if (const CImageSetting* setting = document->CurrentSetting()) {
            s.fInfo = setting->GetInfo();
            if (const auto* entry = dynamic_cast<const CHistoryEntry*>(setting))
                s.fAction = entry->GetAction();
            const CImageCorrection& c = *setting->GetImageCorrection();
            s.fExposure = c.GetEV();
            s.fLensType = c.GetVLensType();
            s.fAperture = c.GetLensAperture();
            s.fDistance = c.GetVLensDistance();
            s.fDustPoints = c.GetDustPoints().size();
            s.fRotation = setting->GetImageDescription()->GetRotation();
            s.fCrop = setting->GetImageDescription()->GetRelativeCrop();
        }
        s.fApproval = document->GetApproval();
        // IPTC data is asked for in raw files only, so fKeyword stays empty for a foreign file.
        // Index 0 is the first keyword of tag 25.
        if (!foreign) {
            document->ReadIPTC();
            s.fKeyword = document->GetIPTCTag(25, 0).GetValue();
        }
        if (const CXMPData* xmp = document->GetXMPData()) {
            s.fSubject = xmp->GetProperty(kXMPSubject);
            s.fCreator = xmp->GetProperty(kXMPCreator);
            s.fRating = xmp->GetProperty(kXMPRating);
        }
        return s;
    }
    // The back serial text of a file's capture record, as its dust points name their back.
    std::string Serial(const std::string& name) const
    {
        // Read from the file and not worked out from the back number, so that a preset's dust
        // points name the back in the very form the flow compares. A file without a source record
        // gives an empty text.
        CRawImageFile document(Spec(name), false, 0);
        const CSourceInfo* source = document.GetSourceInfo();
        return source ? GetBackSerialNumberString(source->GetCaptureInfo()) : std::string();
    }
    // The order of the names is the order in which the batch takes the files, and so also that of
    // the undo records and events. The pointers remain the browser's.
    std::vector<CRawImageFile*> Documents(const std::vector<std::string>& names)
    {
        std::vector<CRawImageFile*> documents;
        for (const std::string& name : names)
            documents.push_back(fBrowser.FindFile(Spec(name), true));
        return documents;
    }

    // Members are built in this order and destroyed in the reverse one. The temporary folder, the
    // debug manager and the stream factory come first because the others may need them for their
    // whole life. The image data and browser precede the flow, which gets their addresses, and the
    // setup handler follows the flow it points to.
    CPrivateTemporaryFolder fTemporaryFolder;
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CTestMessageFactory fCatalogue;
    CFixtureFolder fFolder;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fImageData;
    CBatchBrowser fBrowser;
    CBatchFlow fFlow;
    CRawImageFileController fNotifier{NewMutex()};
    std::vector<std::string> fHeard;
    CSetupHandler fSetups{&fFlow};
    CSetupHandler* fSavedSetups = nullptr;
    CPreferences fPreferences;
    CPreferences* fSavedPreferences = nullptr;
    CRawImageUndoList fUndo;
    std::vector<CFileSpec> fFailed;
    uint32_t fImageIds = 0;
};

// exiftool's XMP tags of a file, "Name=value" lines; empty when exiftool is missing.
std::string ExiftoolXmp(const std::string& path)
{
    if (!HasProgram("exiftool"))
        return {};
    // The sed step replaces only the first colon of a line with its blanks, so a colon inside a
    // value stays. The path is put between single quotes and must not contain one. The tool's
    // complaints are dropped, so a file it cannot read gives an empty text as well.
    return RunCommand("exiftool -XMP:All -s -s -n -f '" + path + "' | sed 's/ *: /=/'", eErrorOutput::kDrop).fOutput;
}

CXMPData Xmp(const std::vector<std::pair<int32_t, std::string>>& properties)
{
    CXMPData xmp;
    for (const auto& [id, text] : properties)
        xmp.SetProperty(id, text);
    return xmp;
}

}   // namespace

// The edge cases of a batch, each on a folder of its own: the answer, the files as read back, the
// undo records and the events in order.
TEST(CaptureFlowBatch, EdgeCasesOfABatch)
{
    // Asked once and captured by value in the checks. Without the tool, the packets are still
    // checked through Stored(), just not by an independent reader.
    const bool exiftool = HasProgram("exiftool");
    if (!exiftool)
        std::printf("exiftool is missing: the XMP packets are read by the documents only\n");
    // fRun makes the files and returns the answer of the batch. The loop then compares the answer,
    // the number of undo records and the exact list of events, and only after that runs fCheck,
    // which may be null when these three say enough.
    const struct {
        const char* fWhat;
        std::function<int16_t(sBatchSetup&)> fRun;
        int16_t fResult;
        int32_t fRecords;
        std::vector<std::string> fEvents;
        std::function<void(sBatchSetup&)> fCheck;
    } cases[] = {
        {"XMP data alone: every raw and foreign document takes it and is written, the DNG is skipped",
         [](sBatchSetup& s) {
             s.Vxf("a.vxf");
             s.Vxf("b.vxf", {.fBack = kBackB});
             // The foreign file's approval lives in its sidecar; reading the file anew keeps it.
             s.Jpeg("j.jpg")->SetApproval(2);
             WriteFile(s.Path("d.dng"), sMiniVxf().Build());
             CRawImageFile dng(s.Spec("d.dng"), true, kRawDocumentCapture);
             std::vector<CRawImageFile*> list = s.Documents({"a.vxf", "b.vxf", "j.jpg"});
             // The DNG goes between the two raw files, so the test also shows that a skipped file
             // does not end the batch. It lives on this function's stack and not in the browser,
             // so its pointer is good for this call only.
             list.insert(list.begin() + 1, &dng);
             const CXMPData xmp = Xmp({{kXMPCreator, "Ann"}, {kXMPRating, "4"}});
             return s.fFlow.ModifyImages(list, 0, 0, -1, &xmp, nullptr, nullptr, &s.fUndo, &s.fFailed, -1);
         },
         0,
         3,
         {"1 a.vxf", "6 a.vxf", "1 b.vxf", "6 b.vxf", "1 j.jpg", "6 j.jpg", "7"},
         [exiftool](sBatchSetup& s) {
             for (const char* name : {"a.vxf", "b.vxf", "j.jpg"}) {
                 SCOPED_TRACE(name);
                 const sStored stored = s.Stored(name);
                 EXPECT_EQ(stored.fCount, 1);
                 EXPECT_EQ(stored.fCreator, "Ann");
                 EXPECT_EQ(stored.fRating, "4");
             }
             if (exiftool) {
                 const std::string tags = ExiftoolXmp(s.Path("a.vxf"));
                 EXPECT_NE(tags.find("Creator=Ann"), std::string::npos) << tags;
                 EXPECT_NE(tags.find("Rating=4"), std::string::npos) << tags;
             }
             EXPECT_EQ(s.Stored("j.jpg").fApproval, 2);
             // Compared byte for byte with a newly built container, which works because two builds
             // with the same parameters give the same bytes. It shows that the skipped file was
             // not rewritten.
             EXPECT_EQ(ReadFile(s.Path("d.dng")), sMiniVxf().Build());
             // XMP data does not change how an image looks, so no thumbnail is asked for.
             EXPECT_TRUE(s.fBrowser.fNotes.empty());
         }},
        {"keywords merge into the subject; a rating that stays sends no event 6",
         [](sBatchSetup& s) {
             s.Vxf("a.vxf");
             CRawImageFile* a = s.fBrowser.FindFile(s.Spec("a.vxf"), true);
             a->SetXMPData(Xmp({{kXMPSubject, "c, d, a"}, {kXMPRating, "2"}}));
             EXPECT_EQ(a->Write(), 0);
             // The file has "c, d, a", the batch brings "a, b" and the words to take away are "c,
             // b". The c goes, d stays, a appears once although both sides have it, and b is in
             // the result even though it is also among the words to take away, which gives "d, a,
             // b". The batch names no rating, so the file keeps its 2 and event 6 is not sent.
             const CXMPData xmp = Xmp({{kXMPSubject, "a, b"}});
             return s.fFlow.ModifyImages(s.Documents({"a.vxf"}), 0, 0, -1, &xmp, "c, b", nullptr, &s.fUndo, nullptr,
                                         -1);
         },
         0,
         1,
         {"1 a.vxf", "7"},
         [exiftool](sBatchSetup& s) {
             EXPECT_EQ(s.Stored("a.vxf").fSubject, "d, a, b");
             EXPECT_EQ(s.Stored("a.vxf").fRating, "2");
             if (exiftool)
                 EXPECT_NE(ExiftoolXmp(s.Path("a.vxf")).find("Subject=d, a, b"), std::string::npos);
         }},
        {"approval 3 changes nothing",
         [](sBatchSetup& s) {
             s.Vxf("a.vxf");
             return s.fFlow.ModifyImages(s.Documents({"a.vxf"}), 0, 0, -1, nullptr, nullptr, nullptr, &s.fUndo, nullptr,
                                         3);
         },
         -1,
         0,
         {},
         [](sBatchSetup& s) { EXPECT_EQ(s.Stored("a.vxf").fApproval, 1); }},
        {"approval -1 changes nothing",
         [](sBatchSetup& s) {
             // Each argument has the value that asks for nothing: no groups, no preset, no XMP
             // data, no names, and -1 for the approval. The answer is then -1 and no undo record
             // is made, the same as for a level outside 0 to 2 in the case before.
             s.Vxf("a.vxf");
             return s.fFlow.ModifyImages(s.Documents({"a.vxf"}), 0, 0, -1, nullptr, nullptr, nullptr, &s.fUndo, nullptr,
                                         -1);
         },
         -1,
         0,
         {},
         nullptr},
        {"the approval the file has already: it is not even written",
         [](sBatchSetup& s) {
             s.Vxf("a.vxf", {.fApproval = 2});
             // Taken after the setup's own writes and compared inside this function, because
             // fCheck would have no way to get at the earlier values.
             const auto before = fs::last_write_time(s.Path("a.vxf"));
             const auto size = fs::file_size(s.Path("a.vxf"));
             const int16_t result = s.fFlow.ModifyImages(s.Documents({"a.vxf"}), 0, 0, -1, nullptr, nullptr, nullptr,
                                                         &s.fUndo, nullptr, 2);
             EXPECT_EQ(fs::last_write_time(s.Path("a.vxf")), before);
             EXPECT_EQ(fs::file_size(s.Path("a.vxf")), size);
             return result;
         },
         -1,
         0,
         {},
         nullptr},
        {"a new approval",
         [](sBatchSetup& s) {
             s.Vxf("a.vxf");
             s.Jpeg("j.jpg");
             return s.fFlow.ModifyImages(s.Documents({"a.vxf", "j.jpg"}), 0, 0, -1, nullptr, nullptr, nullptr, &s.fUndo,
                                         nullptr, 0);
         },
         0,
         2,
         {"1 a.vxf", "5 a.vxf", "1 j.jpg", "5 j.jpg"},
         [](sBatchSetup& s) {
             EXPECT_EQ(s.Stored("a.vxf").fApproval, 0);
             EXPECT_EQ(s.Stored("j.jpg").fApproval, 0);
             // The record holds the value from before the batch, which an undo puts back. What the
             // batch did not touch is marked as absent: -1 for an added setting and null for XMP
             // data.
             EXPECT_EQ(s.fUndo.GetAt(0)->fApproval, 1);
             EXPECT_EQ(s.fUndo.GetAt(0)->fAddedSettingIndex, -1);
             EXPECT_EQ(s.fUndo.GetAt(0)->fXMPData, nullptr);
         }},
        {"a whole preset names every new setting after the preset",
         [](sBatchSetup& s) {
             s.Vxf("a.vxf", {.fInfo = "Warm"});
             s.Vxf("b.vxf", {.fInfo = "Warm+"});
             const std::unique_ptr<CHistoryEntry> preset(NewSetting("", 1.7));
             const int32_t id = s.Preset("Velvet", *preset);
             return s.fFlow.ModifyImages(s.Documents({"a.vxf", "b.vxf"}), kAllGroups, 4, id, nullptr, nullptr, nullptr,
                                         &s.fUndo, nullptr, -1);
         },
         0,
         2,
         {"1 a.vxf", "1 b.vxf"},
         [](sBatchSetup& s) {
             for (const char* name : {"a.vxf", "b.vxf"}) {
                 SCOPED_TRACE(name);
                 const sStored stored = s.Stored(name);
                 EXPECT_EQ(stored.fCount, 2);
                 EXPECT_EQ(stored.fCurrent, 1);
                 EXPECT_EQ(stored.fInfo, "Velvet");
                 EXPECT_EQ(stored.fAction, 4);
                 EXPECT_EQ(stored.fExposure, 1.7);
             }
             // The record keeps both places: 1, where the new setting was added, and 0, the one
             // that was current before and that an undo returns to.
             EXPECT_EQ(s.fUndo.GetAt(1)->fAddedSettingIndex, 1);
             EXPECT_EQ(s.fUndo.GetAt(1)->fSettingIndex, 0);
             EXPECT_EQ(s.fBrowser.fNotes, (std::vector<std::string>{"thumbnail a.vxf 01", "thumbnail b.vxf 01"}));
         }},
        {"one tool names each setting after the file's own, marked once",
         [](sBatchSetup& s) {
             s.Vxf("a.vxf", {.fInfo = "Warm"});
             s.Vxf("b.vxf", {.fInfo = "Warm+"});
             s.Jpeg("j.jpg");
             const std::unique_ptr<CHistoryEntry> preset(NewSetting("", 1.7));
             const int32_t id = s.Preset("Velvet", *preset);
             return s.fFlow.ModifyImages(s.Documents({"a.vxf", "b.vxf", "j.jpg"}), kExposureGroup, 4, id, nullptr,
                                         nullptr, nullptr, &s.fUndo, nullptr, -1);
         },
         0,
         3,
         {"1 a.vxf", "1 b.vxf", "1 j.jpg"},
         [](sBatchSetup& s) {
             // "Warm" gets a plus because only a part of it was replaced; "Warm+" has one already
             // and gets no second. With the whole preset in the case before, both names gave way
             // to "Velvet".
             EXPECT_EQ(s.Stored("a.vxf").fInfo, "Warm+");
             EXPECT_EQ(s.Stored("b.vxf").fInfo, "Warm+");
             EXPECT_EQ(s.Stored("a.vxf").fExposure, 1.7);
             EXPECT_EQ(s.Stored("j.jpg").fExposure, 1.7);
             // One setting came from the default preset when the foreign document was made, the
             // other from the batch.
             EXPECT_EQ(s.Stored("j.jpg").fCount, 2);
             // The foreign file's cached preview goes before its thumbnail is drawn anew.
             EXPECT_EQ(s.fBrowser.fNotes, (std::vector<std::string>{"thumbnail a.vxf 01", "thumbnail b.vxf 01",
                                                                    "dropped j.jpg", "thumbnail j.jpg 01"}));
         }},
        {"a file of the other back takes everything but the dust points",
         [](sBatchSetup& s) {
             s.Vxf("a.vxf", {.fBack = kBackA});
             s.Vxf("b.vxf", {.fBack = kBackB});
             const std::unique_ptr<CHistoryEntry> preset(NewSetting("", 0.4));
             preset->GetImageCorrection()->GetDustPoints().assign(2, CDustPoint(0, 5, 5, 2, 1));
             EXPECT_NE(s.Serial("a.vxf"), s.Serial("b.vxf"));
             // The preset's dust points carry the serial of a.vxf. They fit the file of the same
             // back only, so b.vxf takes the exposure of the same preset but none of the two
             // points.
             preset->GetImageCorrection()->SetDustSerialNumber(s.Serial("a.vxf"));
             preset->GetImageCorrection()->SetApplyDustRemoval(true);
             const int32_t id = s.Preset("Dusty", *preset);
             return s.fFlow.ModifyImages(s.Documents({"a.vxf", "b.vxf"}), kDust | kExposureGroup, 4, id, nullptr,
                                         nullptr, nullptr, &s.fUndo, nullptr, -1);
         },
         0,
         2,
         {"1 a.vxf", "1 b.vxf"},
         [](sBatchSetup& s) {
             EXPECT_EQ(s.Stored("a.vxf").fDustPoints, 2u);
             EXPECT_EQ(s.Stored("b.vxf").fDustPoints, 0u);
             EXPECT_EQ(s.Stored("b.vxf").fExposure, 0.4);
             // The gain maps of the points were asked for: the raw data of that file alone was read.
             EXPECT_TRUE(s.fFlow.GetRawCache()->Contains(s.Spec("a.vxf").GetFullPath()));
             EXPECT_FALSE(s.fFlow.GetRawCache()->Contains(s.Spec("b.vxf").GetFullPath()));
         }},
        {"a file that has gone fails, the others go on; a failed list is optional",
         [](sBatchSetup& s) {
             s.Vxf("a.vxf");
             s.Vxf("gone.vxf");
             s.Vxf("c.vxf");
             // The browser still holds a document for the file, so the batch meets the loss only
             // when it tries to open it.
             fs::remove(s.Path("gone.vxf"));
             const CXMPData xmp = Xmp({{kXMPCreator, "Ann"}});
             // With no undo list and no failed list, the failure is told by the answer alone: no
             // file was changed, so it is -1. In the second call two of three files succeed and
             // the answer is 0, so a partly failed batch can only be told by its failed list. The
             // events are cleared in between so that the table sees the second call alone.
             EXPECT_EQ(s.fFlow.ModifyImages(s.Documents({"gone.vxf"}), 0, 0, -1, &xmp, nullptr, nullptr, nullptr,
                                            nullptr, -1),
                       -1);
             s.fHeard.clear();
             return s.fFlow.ModifyImages(s.Documents({"a.vxf", "gone.vxf", "c.vxf"}), 0, 0, -1, &xmp, nullptr, nullptr,
                                         &s.fUndo, &s.fFailed, -1);
         },
         0,
         2,
         {"1 a.vxf", "1 c.vxf", "7"},
         [](sBatchSetup& s) {
             ASSERT_EQ(s.fFailed.size(), 1u);
             EXPECT_EQ(s.fFailed[0].ActualName(true), "gone.vxf");
             EXPECT_FALSE(fs::exists(s.Path("gone.vxf")));
             // The second record belongs to the third file, because a failed file leaves no
             // record. Records must therefore be matched to files by their file spec and not by
             // their place in the batch.
             EXPECT_EQ(s.fUndo.GetAt(1)->fFileSpec.ActualName(true), "c.vxf");
         }},
        {"a preset that cannot be had applies no setting",
         [](sBatchSetup& s) {
             s.Vxf("a.vxf");
             // No preset has the id 77. Although the mask asks for all groups, there is nothing to
             // copy, so the file keeps its single setting and the answer is -1.
             return s.fFlow.ModifyImages(s.Documents({"a.vxf"}), kAllGroups, 4, 77, nullptr, nullptr, nullptr, &s.fUndo,
                                         nullptr, -1);
         },
         -1,
         0,
         {},
         [](sBatchSetup& s) { EXPECT_EQ(s.Stored("a.vxf").fCount, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // A new setup for each case gives it its own folder, browser, undo list and events, so no
        // case can lean on what another one left behind.
        sBatchSetup s;
        const int16_t result = c.fRun(s);
        EXPECT_EQ(result, c.fResult);
        EXPECT_EQ(s.fUndo.GetCount(), c.fRecords);
        EXPECT_EQ(s.fHeard, c.fEvents);
        if (c.fCheck)
            c.fCheck(s);
    }
}

// The quarter turns and the angle left over of a setting's rotation, and the crop that a
// rotation of the batch has to be refitted to.
TEST(CaptureFlowBatch, RotationsRefitTheCrop)
{
    // Turns times 90 plus the angle left over gives the rotation back: 100 is 90 + 10, and 350 is
    // 360 - 10 with four turns. The angle left over runs from -45 up to but not including 45, so
    // 45 goes to the next turn. A rotation beyond a full turn is first brought within it: 400
    // counts as 40 with no turn.
    const struct {
        double fRotation;
        int32_t fTurns;
        double fFine;
    } splits[] = {
        {100, 1, 10},
        {45, 1, -45},
        {44, 0, 44},
        {270, 3, 0},
        {350, 4, -10},
        // A rotation beyond a turn keeps its angle within the turn.
        {400, 0, 40},
        {-100, -1, -10},
    };
    for (const auto& c : splits) {
        SCOPED_TRACE(c.fRotation);
        double fine = 0;
        EXPECT_EQ(CCaptureFlow::SplitBatchRotation(c.fRotation, fine), c.fTurns);
        EXPECT_DOUBLE_EQ(fine, c.fFine);
    }

    for (const auto& c : splits) {
        SCOPED_TRACE(c.fRotation);
        sBatchSetup s;
        s.Vxf("a.vxf");
        const std::unique_ptr<CHistoryEntry> preset(NewSetting("", 1.0));
        preset->GetImageDescription()->SetRotation(c.fRotation);
        preset->GetImageDescription()->SetRelativeCrop(tRelativeCrop(0.05, 0.05, 0.95, 0.95));
        const int32_t id = s.Preset("Turned", *preset);
        ASSERT_EQ(s.fFlow.ModifyImages(s.Documents({"a.vxf"}), CImageSetting::kCopyOrientation, 8, id, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, -1),
                  0);
        const sStored stored = s.Stored("a.vxf");
        // The split only serves to fit the crop. The rotation itself is stored as the preset gave
        // it, so 400 stays 400.
        EXPECT_EQ(stored.fRotation, c.fRotation);
        int32_t width = 0, height = 0;
        s.fBrowser.FindFile(s.Spec("a.vxf"), true)->GetImageSize(width, height);
        // An odd number of quarter turns swaps width and height. The comparison is with 0 and not
        // with 1, because -1 % 2 is -1 in C++ and the case of -100 degrees would be missed.
        const bool swap = c.fTurns % 2 != 0;
        tRelativeCrop crop(0.05, 0.05, 0.95, 0.95), fitted;
        // The expected crop comes from the same geometry function that is at work in the flow, so
        // this checks what the batch hands to it: the sides as turned, and the angle left over
        // instead of the full rotation. The result is filled in only when the crop does not fit.
        if (ValidateRelativeCrop(swap ? height : width, swap ? width : height, crop, &fitted, c.fFine))
            fitted = CImageDescription().GetRelativeCrop();   // valid: the file's own crop stays
        EXPECT_NEAR(stored.fCrop.fLeft, fitted.fLeft, 1e-9);
        EXPECT_NEAR(stored.fCrop.fTop, fitted.fTop, 1e-9);
        EXPECT_NEAR(stored.fCrop.fRight, fitted.fRight, 1e-9);
        EXPECT_NEAR(stored.fCrop.fBottom, fitted.fBottom, 1e-9);
    }
}

// Horizon mode turns each file by its camera's tilt on the quarter turns the file has.
TEST(CaptureFlowBatch, HorizonModeTakesTheCamerasTilt)
{
    sBatchSetup s;
    s.Vxf("level.vxf", {.fHorizonTenths = 35, .fRotation = 95});
    s.Vxf("unknown.vxf", {.fRotation = 95});
    s.Vxf("upright.vxf", {.fHorizonTenths = 3599, .fRotation = 0});
    // The id 12345 belongs to no preset and yet the answer is 0, because horizon mode takes its
    // values from each file and not from a preset.
    EXPECT_EQ(s.fFlow.ModifyImages(s.Documents({"level.vxf", "unknown.vxf", "upright.vxf"}), CCaptureFlow::kHorizonMask,
                                   CCaptureFlow::kHorizonAction, 12345, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   -1),
              0);
    // The file's 95 degrees are one quarter turn and 5 more. The 5 are replaced by the camera's
    // tilt: 90 + 3.5 is 93.5. Without a recorded tilt just the 90 remain. A tilt of 359.9 is taken
    // as -0.1, so the upright file is turned a little to the left of level and not nearly full
    // circle.
    EXPECT_DOUBLE_EQ(s.Stored("level.vxf").fRotation, 93.5);
    EXPECT_DOUBLE_EQ(s.Stored("unknown.vxf").fRotation, 90);
    EXPECT_NEAR(s.Stored("upright.vxf").fRotation, -0.1, 1e-9);
    EXPECT_EQ(s.Stored("level.vxf").fInfo, "Warm+");
    EXPECT_EQ(s.Stored("level.vxf").fAction, CCaptureFlow::kHorizonAction);
}

// The lens values a batch of the lens tool gives, by whether the current file and the file
// mark a manual lens.
TEST(CaptureFlowBatch, ManualLensValuesFollowTheCurrentFileAndTheFile)
{
    // A manual lens of the table, an aperture within its range and one beyond it.
    int32_t inRange = -1, outOfRange = -1;
    // The first code within the range of lens 0 is kept, and then the first one after it that
    // falls outside. Codes below the range are not taken, since nothing has been found by then.
    // Searching spares the test from fixing numbers that depend on the lens table.
    for (int32_t code = 0; code < 256; ++code) {
        if (IsApertureInManualLensRange(0, code, 1.0))
            inRange = inRange < 0 ? code : inRange;
        else if (inRange >= 0 && outOfRange < 0)
            outOfRange = code;
    }
    ASSERT_GE(inRange, 0);
    ASSERT_GE(outOfRange, 0);
    // The preset's values of type 0 and distance 2.0 arrive only when the current file and the
    // file both count as manual; an aperture the lens does not have is then stored as -1 while the
    // rest is kept. A manual file with an autofocus current file keeps its 5, 30 and 3.0. An
    // autofocus file ends with -1 for each value, whatever the current file is.
    const struct {
        const char* fWhat;
        bool fHasCurrent;
        eLens fCurrent;
        eLens fFile;
        int32_t fAperture;   // of the preset
        int32_t fType, fStoredAperture;
        double fDistance;
    } cases[] = {
        {"both manual", true, eLens::kManual, eLens::kManual, inRange, 0, inRange, 2.0},
        {"both manual, aperture out of the lens's range", true, eLens::kManual, eLens::kManual, outOfRange, 0, -1, 2.0},
        {"current manual, the file not", true, eLens::kManual, eLens::kAutofocus, inRange, -1, -1, -1.0},
        {"the file manual, the current file not: the file keeps its own", true, eLens::kAutofocus, eLens::kManual,
         inRange, 5, 30, 3.0},
        {"neither", true, eLens::kAutofocus, eLens::kAutofocus, inRange, -1, -1, -1.0},
        {"no current file", false, eLens::kManual, eLens::kAutofocus, inRange, -1, -1, -1.0},
        {"records without camera settings count as manual", true, eLens::kNoBlock, eLens::kNoBlock, inRange, 0, inRange,
         2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sBatchSetup s;
        const std::string name = "a.vxf";
        s.Vxf(name, {.fLens = c.fFile});
        if (c.fHasCurrent) {
            s.Vxf("current.vxf");
            // The flow looks at the record given here and not at the file, so the current lens is
            // that of the case even though current.vxf itself is written with the default lens.
            const CSourceInfo source = Source(kBackA, c.fCurrent);
            s.fFlow.SetCurrent(s.Spec("current.vxf"), &source);
        }
        const std::unique_ptr<CHistoryEntry> preset(NewSetting("", 1.0));
        preset->GetImageCorrection()->SetVLensType(0);
        preset->GetImageCorrection()->SetLensAperture(c.fAperture);
        preset->GetImageCorrection()->SetVLensDistance(2.0);
        const int32_t id = s.Preset("Lens", *preset);
        ASSERT_EQ(
            s.fFlow.ModifyImages(s.Documents({name}), kLens, 4, id, nullptr, nullptr, nullptr, nullptr, nullptr, -1),
            0);
        const sStored stored = s.Stored(name);
        EXPECT_EQ(stored.fLensType, c.fType);
        EXPECT_EQ(stored.fAperture, c.fStoredAperture);
        EXPECT_EQ(stored.fDistance, c.fDistance);
    }
}

// The current file among the documents takes the new setting as its current one and the view
// loads it; the previewed one is previewed again.
TEST(CaptureFlowBatch, TheCurrentAndThePreviewedFileFollow)
{
    sBatchSetup s;
    s.Vxf("current.vxf", {.fLens = eLens::kManual});
    s.Vxf("previewed.vxf");
    const CSourceInfo source = Source(kBackA, eLens::kManual);
    s.fFlow.SetCurrent(s.Spec("current.vxf"), &source);
    // The previewed file is set without a source record, which shows that it is previewed again by
    // its file spec alone.
    s.fFlow.SetPreviewed(s.Spec("previewed.vxf"), nullptr);
    const std::unique_ptr<CHistoryEntry> preset(NewSetting("", 1.3));
    const int32_t id = s.Preset("Bright", *preset);
    ASSERT_EQ(s.fFlow.ModifyImages(s.Documents({"current.vxf", "previewed.vxf"}), kExposureGroup | kLens, 4, id,
                                   nullptr, nullptr, nullptr, &s.fUndo, nullptr, -1),
              0);
    EXPECT_EQ(s.fFlow.CurrentIndex(), 1);
    // Only the current file sends event 4 as well, because only there does the current setting of
    // the view move on. The flow's own index has to follow to 1, or the view would go on with the
    // setting from before the batch.
    EXPECT_EQ(s.fHeard, (std::vector<std::string>{"1 current.vxf", "4 current.vxf", "1 previewed.vxf"}));
    EXPECT_EQ(s.fFlow.fNotices, (std::vector<std::string>{
                                    "refresh " + std::to_string(CSetupHandler::AddedSettingId(1)) + " 1", "shown"}));
    EXPECT_EQ(s.fFlow.GetPreviewFileSpec(), s.Spec("previewed.vxf"));

    // The undo turns the current file back to its earlier setting.
    s.fHeard.clear();
    s.fFlow.fNotices.clear();
    // The undo goes through the same steps with index 0 in place of 1: the events are the same,
    // and only the id in the refresh notice differs.
    s.fFlow.UndoModification(s.fUndo, nullptr);
    EXPECT_EQ(s.fFlow.CurrentIndex(), 0);
    EXPECT_EQ(s.fHeard, (std::vector<std::string>{"1 current.vxf", "4 current.vxf", "1 previewed.vxf"}));
    EXPECT_EQ(s.fFlow.fNotices, (std::vector<std::string>{
                                    "refresh " + std::to_string(CSetupHandler::AddedSettingId(0)) + " 1", "shown"}));
}

// One undo returns every file of a batch (settings, XMP data, approval and name) to where it
// was; the next returns it to where the batch left it.
TEST(CaptureFlowBatch, UndoAndRedoExchangeEveryValue)
{
    sBatchSetup s;
    s.Vxf("a1.vxf", {.fInfo = "Warm"});
    s.Vxf("b7.vxf", {.fBack = kBackB, .fInfo = "Cool"});
    s.Jpeg("j1.jpg");
    s.Jpeg("j2.jpg");
    s.fBrowser.FindFile(s.Spec("a1.vxf"), true)->SetXMPData(Xmp({{kXMPSubject, "old"}, {kXMPRating, "1"}}));
    ASSERT_EQ(s.fBrowser.FindFile(s.Spec("a1.vxf"), true)->Write(), 0);

    struct sState {
        std::vector<std::string> fNames;
        std::vector<sStored> fFiles;
    };
    // Reads the whole folder, names included, so that a rename and a file left over would show as
    // well. A directory is listed in no fixed order, so the names are sorted first; this also lets
    // the test rely on a1.vxf being the first file.
    const auto snapshot = [&]() {
        sState state;
        for (const auto& entry : fs::directory_iterator(s.fFolder.Path()))
            if (entry.path().extension() != ".zevs")   // the sidecars follow their images
                state.fNames.push_back(entry.path().filename().string());
        std::sort(state.fNames.begin(), state.fNames.end());
        for (const std::string& name : state.fNames)
            state.fFiles.push_back(s.Stored(name));
        return state;
    };
    const auto same = [](const sState& a, const sState& b) {
        EXPECT_EQ(a.fNames, b.fNames);
        // The files are paired by index, so their number has to agree first. The assertion leaves
        // only this lambda, and the test itself goes on.
        ASSERT_EQ(a.fFiles.size(), b.fFiles.size());
        for (size_t i = 0; i < a.fFiles.size(); ++i) {
            SCOPED_TRACE(a.fNames[i]);
            EXPECT_EQ(a.fFiles[i].fCount, b.fFiles[i].fCount);
            EXPECT_EQ(a.fFiles[i].fCurrent, b.fFiles[i].fCurrent);
            EXPECT_EQ(a.fFiles[i].fInfo, b.fFiles[i].fInfo);
            EXPECT_EQ(a.fFiles[i].fExposure, b.fFiles[i].fExposure);
            EXPECT_EQ(a.fFiles[i].fApproval, b.fFiles[i].fApproval);
            EXPECT_EQ(a.fFiles[i].fSubject, b.fFiles[i].fSubject);
            EXPECT_EQ(a.fFiles[i].fRating, b.fFiles[i].fRating);
            EXPECT_EQ(a.fFiles[i].fKeyword, b.fFiles[i].fKeyword);
        }
    };
    const sState before = snapshot();
    // Empty when exiftool is missing. The later comparison then holds for two empty texts, and the
    // check by Stored() carries the test.
    const std::string packetBefore = ExiftoolXmp(s.Path("a1.vxf"));

    const std::unique_ptr<CHistoryEntry> preset(NewSetting("", 2.5));
    const int32_t id = s.Preset("Bright", *preset);
    CExportNameHandler names;
    // The pattern joins a fixed text and the file's own name without its extension, so a1.vxf
    // becomes x-a1.vxf and no two files end up with the same name.
    names.fPattern = {"x-", "Full Raw Name"};
    const CXMPData xmp = Xmp({{kXMPSubject, "new"}, {kXMPRating, "3"}});
    ASSERT_EQ(s.fFlow.ModifyImages(s.Documents({"a1.vxf", "b7.vxf", "j1.jpg", "j2.jpg"}), kExposureGroup, 4, id, &xmp,
                                   nullptr, &names, &s.fUndo, nullptr, 2),
              0);
    ASSERT_EQ(s.fUndo.GetCount(), 4);
    // After the batch the record names the file as it is now called, and fName holds the name to
    // go back to. An undo exchanges the two, which is why the same list can be used again for the
    // redo.
    EXPECT_EQ(s.fUndo.GetAt(0)->fName, "a1");
    EXPECT_EQ(s.fUndo.GetAt(0)->fFileSpec.ActualName(true), "x-a1.vxf");
    const sState after = snapshot();
    EXPECT_EQ(after.fNames, (std::vector<std::string>{"x-a1.vxf", "x-b7.vxf", "x-j1.jpg", "x-j2.jpg"}));
    EXPECT_TRUE(fs::exists(s.Path("x-j1.jpg.zevs")));
    EXPECT_EQ(s.Stored("x-j1.jpg").fExposure, 2.5);
    EXPECT_EQ(s.Stored("x-j1.jpg").fRating, "3");
    EXPECT_EQ(before.fFiles[0].fKeyword, "old");
    EXPECT_EQ(s.Stored("x-a1.vxf").fKeyword, "new");

    s.fHeard.clear();
    s.fFlow.UndoModification(s.fUndo, nullptr);
    same(snapshot(), before);
    EXPECT_EQ(ExiftoolXmp(s.Path("a1.vxf")), packetBefore);
    // Each file sends its events for settings, rating and approval in this order before the next
    // file begins, and the 7 comes once at the end: 4 times 3 and 1 make the 13 that the redo is
    // checked for as well.
    EXPECT_EQ(s.fHeard,
              (std::vector<std::string>{"1 a1.vxf", "6 a1.vxf", "5 a1.vxf", "1 b7.vxf", "6 b7.vxf", "5 b7.vxf",
                                        "1 j1.jpg", "6 j1.jpg", "5 j1.jpg", "1 j2.jpg", "6 j2.jpg", "5 j2.jpg", "7"}));
    s.fHeard.clear();
    s.fFlow.UndoModification(s.fUndo, nullptr);
    same(snapshot(), after);
    EXPECT_EQ(s.fHeard.back(), "7");
    EXPECT_EQ(s.fHeard.size(), 13u);
    // A third call on the same list is an undo again. It would fail if an earlier call had used a
    // record up instead of exchanging its values with the file's.
    s.fFlow.UndoModification(s.fUndo, nullptr);
    same(snapshot(), before);
    // The foreign files' records keep their files.
    EXPECT_EQ(s.fUndo.GetAt(2)->fFileSpec.ActualName(true), "j1.jpg");
}

// A name that is taken fails; only the first failure of a call is shown, and the other changes
// of the files that kept their names stand.
TEST(CaptureFlowBatch, RenamesThatFailAreShownOnce)
{
    sBatchSetup s;
    s.Vxf("a.vxf");
    s.Vxf("b.vxf");
    s.Vxf("c.vxf");
    s.Vxf("same.vxf");
    // The file stays on the disk and leaves only the browser. The clash must thus be found in the
    // folder and not among the documents the browser knows.
    s.fBrowser.RemoveFile(s.Spec("same.vxf"));
    CExportNameHandler names;
    // A pattern of fixed text gives each of the three files the same target, so all three renames
    // fail, but the list of alerts must hold one entry only.
    names.fPattern = {"same"};
    EXPECT_EQ(s.fFlow.ModifyImages(s.Documents({"a.vxf", "b.vxf", "c.vxf"}), 0, 0, -1, nullptr, nullptr, &names,
                                   &s.fUndo, nullptr, 2),
              0);
    ASSERT_EQ(s.fCatalogue.fAlerts.size(), 1u);
    EXPECT_EQ(s.fCatalogue.fAlerts[0], "\"a.vxf\" cannot be renamed to \"same.vxf\": a file of that name exists.");
    ASSERT_EQ(s.fUndo.GetCount(), 3);
    for (int32_t i = 0; i < 3; ++i) {
        // An empty name in the record says that there is no rename to undo. The approval is
        // recorded all the same, since that change went through.
        EXPECT_TRUE(s.fUndo.GetAt(i)->fName.empty());
        EXPECT_EQ(s.fUndo.GetAt(i)->fApproval, 1);
    }
    for (const char* name : {"a.vxf", "b.vxf", "c.vxf"})
        EXPECT_EQ(s.Stored(name).fApproval, 2) << name;
}

// A long batch shows its progress; the user's cancel stops it before the next file.
TEST(CaptureFlowBatch, CancelStopsBeforeTheNextFile)
{
    sBatchSetup s;
    CCancellingProgress progress;
    // Asked once before each file, the progress lets f1 and f2 pass and cancels at f3. The answer
    // is still 0, and the undo list holds the two finished files, so a cancelled batch can be
    // taken back.
    progress.fAnswersBeforeCancel = 2;
    s.fFlow.UseProgress(&progress);
    // A file with dust points makes the batch a long one.
    s.Vxf("f1.vxf", {.fDustPoints = 1});
    for (const char* name : {"f2.vxf", "f3.vxf", "f4.vxf", "f5.vxf"})
        s.Vxf(name);
    const CXMPData xmp = Xmp({{kXMPCreator, "Ann"}});
    EXPECT_EQ(s.fFlow.ModifyImages(s.Documents({"f1.vxf", "f2.vxf", "f3.vxf", "f4.vxf", "f5.vxf"}), kExposureGroup, 4,
                                   -1, &xmp, nullptr, nullptr, &s.fUndo, nullptr, -1),
              0);
    EXPECT_EQ(s.fUndo.GetCount(), 2);
    // The closing 7 is sent although the batch was cancelled, because the XMP data of two files
    // has changed.
    EXPECT_EQ(s.fHeard, (std::vector<std::string>{"1 f1.vxf", "1 f2.vxf", "7"}));
    EXPECT_FALSE(progress.IsRunning());
    EXPECT_EQ(s.fBrowser.fNotes.front(), "view progress");
    EXPECT_EQ(s.fBrowser.fNotes.back(), "view progress ends");
    EXPECT_EQ(s.Stored("f3.vxf").fCreator, "");
    // Each of the five files gets a fifth of the progress. The range still stands at the second
    // file, 1/5 to 2/5, so the third was not begun.
    EXPECT_DOUBLE_EQ(progress.GetSubRangeStart(), 0.2);
    EXPECT_DOUBLE_EQ(progress.GetSubRangeEnd(), 0.4);
}

// How long an undo counts, summed in single precision as the weights always were.
TEST(CaptureFlowBatch, LongUndos)
{
    sBatchSetup s;
    CRawImageUndoList sixty;
    // Empty records without files, settings or metadata are enough here, since the length depends
    // on the number of records and on what the two flags ask to be counted. With both flags off,
    // the same sixty records do not make a long undo.
    for (int32_t i = 0; i < 60; ++i)
        sixty.Add(new CRawImageUndoState);
    EXPECT_TRUE(s.fFlow.IsLongUndo(sixty, false, true));
    EXPECT_FALSE(s.fFlow.IsLongUndo(sixty, false, false));
    // Records with metadata take the undo's progress, under its own text.
    for (int32_t i = 0; i < sixty.GetCount(); ++i)
        sixty.GetAt(i)->fXMPData = new CXMPData;
    CCancellingProgress progress;
    s.fFlow.UseProgress(&progress);
    s.fFlow.UndoModification(sixty, nullptr);
    EXPECT_EQ(progress.fStartText, "Restoring images");
    EXPECT_FALSE(progress.IsRunning());
    EXPECT_EQ(s.fBrowser.fNotes, (std::vector<std::string>{"view progress", "view progress ends"}));
    s.fFlow.UseProgress(nullptr);

    // Files without dust points weigh 2 / 15 each: seven stay below 1, the eighth reaches it.
    const sCommandResult model = RunPythonScript(
        "import numpy as np\nx = np.float32(0)\nfor k in range(1, 11):\n    x = np.float32(x + np.float32(2) / "
        "np.float32(15))\n    print(k, int(x >= 1))\n");
    for (int32_t count : {7, 8}) {
        SCOPED_TRACE(count);
        CRawImageUndoList list;
        for (int32_t i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i) + ".vxf";
            s.Vxf(name);
            auto* state = new CRawImageUndoState(s.fBrowser.FindFile(s.Spec(name), true));
            // The index says that a batch added a setting to the file, which is what an undo of
            // settings would have to take away. Without it the record would have no setting to
            // weigh.
            state->fAddedSettingIndex = 1;
            list.Add(state);
        }
        EXPECT_EQ(s.fFlow.IsLongUndo(list, true, false), count == 8);
        if (model.fStatus == 0)
            EXPECT_NE(model.fOutput.find(std::to_string(count) + " " + (count == 8 ? "1" : "0")), std::string::npos);
    }

    // An undone list weighs the settings it holds: 13 dust points weigh 1 alone.
    CRawImageUndoList undone;
    auto* state = new CRawImageUndoState;
    state->fHeldSettingIndex = 1;
    // After an undo, the added setting is held by the record and no longer by the file, so its
    // dust points are counted here. The numbers fit a weight of (2 + points) / 15: 13 points give
    // 15/15 and reach 1, 12 give 14/15 and stay below.
    state->fHeldSetting = NewSetting("", 1.0);
    state->fHeldSetting->GetImageCorrection()->GetDustPoints().assign(13, CDustPoint(0, 5, 5, 2, 1));
    undone.Add(state);
    EXPECT_TRUE(s.fFlow.IsLongUndo(undone, true, false));
    state->fHeldSetting->GetImageCorrection()->GetDustPoints().resize(12);
    EXPECT_FALSE(s.fFlow.IsLongUndo(undone, true, false));
}

// The approval of the current and previewed file, the collection of one level into the second
// browser model, and the shown adjustments stored as a new setting.
TEST(CaptureFlowBatch, ApprovalsAndCollection)
{
    sBatchSetup s;
    s.Vxf("a.vxf");
    s.Vxf("b.vxf", {.fApproval = 2});
    s.Vxf("c.vxf", {.fApproval = 2});
    s.Jpeg("j.jpg");
    s.fBrowser.FindFile(s.Spec("j.jpg"), true)->SetApproval(2);
    s.fBrowser.UpdateVisibleFiles();

    // Without a source record nothing happens.
    s.fFlow.SetCurrent(s.Spec("a.vxf"), nullptr);
    s.fFlow.SetCurrentApproval(0);
    EXPECT_TRUE(s.fHeard.empty());
    const CSourceInfo source = Source(kBackA, eLens::kAutofocus);
    s.fFlow.SetCurrent(s.Spec("a.vxf"), &source);
    s.fFlow.SetPreviewed(s.Spec("b.vxf"), &source);
    s.fFlow.SetCurrentApproval(0);
    // b.vxf drops from 2 to 1 here, so it must no longer be found when level 2 is collected
    // further down.
    s.fFlow.SetPreviewApproval(1);
    EXPECT_EQ(s.fHeard, (std::vector<std::string>{"5 a.vxf", "5 b.vxf"}));
    // The level is kept in two places, the file and the flow's copy of the source record, and both
    // must change or the view would show the old level until the file is loaded again.
    EXPECT_EQ(s.fFlow.CurrentSource()->fApproval, 0);
    EXPECT_EQ(s.fFlow.PreviewSource()->fApproval, 1);
    EXPECT_EQ(s.Stored("a.vxf").fApproval, 0);
    EXPECT_EQ(s.Stored("b.vxf").fApproval, 1);

    // Level 2: c and j; the second model holds c already.
    s.fFlow.CollectByApproval(2);   // no second browser model: nothing
    CBatchBrowser second;
    // The second browser gets a document of its own for c.vxf. Collecting recognises the file by
    // its spec and adds no second entry, and the repeated call below adds nothing either, so the
    // count ends at 2.
    second.AddFile(new CRawImageFile(s.Spec("c.vxf"), false, 0));
    second.UpdateVisibleFiles();
    s.fFlow.SetSecondBrowser(&second);
    s.fFlow.CollectByApproval(2);
    s.fFlow.CollectByApproval(2);
    ASSERT_EQ(second.GetFileCount(true), 2);
    EXPECT_EQ(second.GetFileAt(0, true, false)->GetFileSpec().ActualName(true), "c.vxf");
    EXPECT_EQ(second.GetFileAt(1, true, false)->GetFileSpec().ActualName(true), "j.jpg");
    EXPECT_TRUE(second.GetFileAt(1, true, false)->IsForeignImage());
    // The second browser is a local of this test and is destroyed before the flow, so the flow
    // must give up its pointer first.
    s.fFlow.SetSecondBrowser(nullptr);

    // The shown adjustments, changed since they were loaded, become the current file's setting.
    s.fHeard.clear();
    // The setting has to be loaded first, so that the exposure set next counts as a change against
    // it. The edit goes straight into fCorrection, which the image data uses as its own.
    s.fImageData.ApplySetupToImageData(CSetupHandler::AddedSettingId(0), nullptr, nullptr);
    s.fCorrection.SetEV(0.9);
    s.fFlow.StoreAdjustmentsAsHistory();
    const sStored stored = s.Stored("a.vxf");
    EXPECT_EQ(stored.fCount, 2);
    EXPECT_EQ(stored.fCurrent, 1);
    EXPECT_EQ(stored.fAction, 3);
    EXPECT_EQ(stored.fExposure, 0.9);
    EXPECT_NE(stored.fInfo.find('+'), std::string::npos) << stored.fInfo;
    EXPECT_EQ(s.fFlow.CurrentIndex(), 1);
}

// The tools of a mask, each counted once whichever of its key groups the mask holds.
TEST(CaptureFlowBatch, ToolGroupsOfAMask)
{
    // There are eleven tools. Bits 0 and 7 belong to one tool, bits 5 and 0 to two. Bits 10, 11,
    // 15, 16 and 19 count for none, and so 0x7FFF, which lacks 15 and 16, still reaches all
    // eleven. Asking for the tools left out gives the rest, so the two answers add up to 11.
    const struct {
        uint32_t fMask;
        int32_t fIncluded;
    } cases[] = {
        {0, 0},
        {kAllGroups, 11},
        {1u << 3, 1},
        {(1u << 0) | (1u << 7), 1},
        {(1u << 5) | (1u << 0), 2},
        {(1u << 10) | (1u << 11) | (1u << 15) | (1u << 16) | (1u << 19), 0},
        {0x7FFF, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fMask);
        EXPECT_EQ(CountToolGroups(c.fMask, true), c.fIncluded);
        EXPECT_EQ(CountToolGroups(c.fMask, false), 11 - c.fIncluded);
    }
}

namespace {

// A mutex that writes down who took and gave it back, in order. Mutexes of the task manager
// outlive it (the caches hold theirs), so each keeps its own log.
std::mutex gLogGuard;
// Wraps a mutex and owns it. Only the log needs gLogGuard: Log() may be called while another
// thread is still writing down an entry.
class CRecordingMutex : public CXMutex {
public:
    explicit CRecordingMutex(CXMutex* mutex) : fMutex(mutex) {}
    ~CRecordingMutex() override { delete fMutex; }
    // The entry is written after the mutex has been obtained, and in Unlock() before it is given
    // back. Both are thus written while the mutex is held, so the log has the true order of the
    // holders. The other way round, a second thread could get its "lock" in before the first one's
    // "unlock". An attempt that fails leaves no entry.
    bool Lock(bool wait) override
    {
        const bool held = fMutex->Lock(wait);
        if (held)
            Note("lock");
        return held;
    }
    void Unlock() override
    {
        Note("unlock");
        fMutex->Unlock();
    }
    std::vector<std::string> Log() const
    {
        const std::lock_guard<std::mutex> lock(gLogGuard);
        return fLog;
    }

private:
    void Note(const char* what)
    {
        const std::lock_guard<std::mutex> lock(gLogGuard);
        fLog.push_back(std::string(what) + (std::this_thread::get_id() == kMainThread ? " main" : " job"));
    }
    // Set while static objects are initialised, before a test starts a thread of its own, so it
    // names the thread that the tests run on. Any other thread is written down as "job".
    static inline const std::thread::id kMainThread = std::this_thread::get_id();
    CXMutex* fMutex;
    std::vector<std::string> fLog;
};

// Every mutex of this manager records who holds it.
class CRecordingManager : public COneProcessorManager {
public:
    // The real mutex still comes from the base class, so the locking itself is unchanged and only
    // the notes are added.
    CXMutex* NewMutex() override { return new CRecordingMutex(COneProcessorManager::NewMutex()); }
};

}   // namespace

// A job thread that reads a file under the document mutex, as job code does, never meets it
// half rewritten: the batch holds the mutex around each file it opens, writes and closes.
TEST(CaptureFlowBatch, TheDocumentMutexKeepsJobsOutOfARewrite)
{
    // Made before the setup, because the caches take their mutexes when the flow is built. The
    // flow owns it from then on, and the test may use the pointer as long as the setup lives.
    auto* manager = new CRecordingManager;
    sBatchSetup s(manager);
    s.Vxf("a.vxf");
    s.Vxf("b.vxf");
    std::atomic<bool> done{false};
    std::atomic<int32_t> reads{0}, torn{0};
    std::thread job([&] {
        while (!done) {
            // If the mutex was not obtained there is nothing to give back, so the loop starts over
            // before it touches the file.
            if (!manager->LockMutex(CTaskManager::kMutexSharedDocuments, true))
                continue;
            CRawImageFile document(s.Spec("a.vxf"), false, 0);
            // A rewrite caught halfway would show as a file without raw data or without a setting.
            // This is only counted here and compared on the main thread after the join.
            if (!document.ContainsRawData() || document.GetSettingCount() < 1)
                ++torn;
            ++reads;
            manager->UnlockMutex(CTaskManager::kMutexSharedDocuments);
            std::this_thread::yield();
        }
    });
    const std::unique_ptr<CHistoryEntry> preset(NewSetting("", 1.2));
    const int32_t id = s.Preset("Bright", *preset);
    constexpr int32_t kBatches = 6;
    // The approval runs through 0, 1, 2 and again, starting from 1, so each round changes it and
    // adds a setting. Only EXPECT is used while the thread runs: an ASSERT would leave the
    // function with the thread not yet joined, and its destructor would end the program.
    for (int32_t i = 0; i < kBatches; ++i)
        EXPECT_EQ(s.fFlow.ModifyImages(s.Documents({"a.vxf", "b.vxf"}), kExposureGroup, 4, id, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, i % 3),
                  0);
    // The batches may be done before the job thread has had a turn. Waiting for three reads makes
    // sure that a count of 0 torn files rests on something.
    while (reads < 3)
        std::this_thread::yield();
    done = true;
    job.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(s.Stored("a.vxf").fCount, 1 + kBatches);

    // Whoever holds the mutex gives it back before the other side takes it.
    const auto* recording = dynamic_cast<CRecordingMutex*>(manager->GetMutex(CTaskManager::kMutexSharedDocuments));
    // The cast gives null if the manager made this mutex by some way other than the overridden
    // NewMutex(). The test then ends here, since without a log there is nothing to check.
    ASSERT_NE(recording, nullptr);
    const std::vector<std::string> log = recording->Log();
    // Replays the log. The same side may take the mutex again while it holds it, so depth counts
    // the nested holds and the holder changes only when depth is 0. An entry such as "lock main"
    // gives "main" after its blank. A lock or unlock by the other side in between would show as a
    // wrong holder.
    std::string holder;
    int32_t depth = 0, mainHolds = 0;
    for (const std::string& entry : log) {
        const std::string who = entry.substr(entry.find(' ') + 1);
        if (entry.starts_with("lock")) {
            if (depth > 0)
                EXPECT_EQ(who, holder) << "taken by one side while the other held it";
            if (depth++ == 0) {
                holder = who;
                mainHolds += who == "main";
            }
        } else {
            EXPECT_EQ(who, holder);
            --depth;
        }
    }
    EXPECT_EQ(depth, 0);
    // Only outermost holds are counted, so nested ones cannot make up the number. Six batches of
    // two files need at least 12; one hold around a whole batch would give only 6.
    EXPECT_GE(mainHolds, 2 * kBatches);   // once for each file of each batch, at least
}
