// Exporting files from the browser model: the jobs each preset makes (names, settings, streams,
// flags), the batch they count in and how it ends; and the metadata that a template gives a new
// document and that a selection of documents shares. A flow that keeps the submitted contexts
// stands in for the task manager.
#include "AllocatedBytes.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "MiniTiff.h"
#include "MiniVxf.h"
#include "PrivateTemporaryFolder.h"
#include "TestMessageFactory.h"
#include "UCaptureFlow.h"
#include "UExportJob.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "UOutputPreset.h"
#include "URawImageFile.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTokenNameHandler.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The catalogue's English texts, with the notifications kept.
class CNotedCatalogue : public CTestMessageFactory {
public:
    CNotedCatalogue()
    {
        fEnglishFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
        LoadTables();
    }
    void PostNotification(const std::string& title, const std::string& subtitle, const std::string&) override
    {
        fNotes.push_back(title + " | " + subtitle);
    }
    std::vector<std::string> fNotes;
};

// Keeps every submitted export instead of running it, and what it was asked to show.
class CKeepingFlow : public CCaptureFlow {
public:
    CKeepingFlow(CImageData* hub, CThumbnailHandler* browser) : CCaptureFlow(nullptr, hub, browser) {}
    int32_t SubmitJob(CTaskContext* context, const char* text, int32_t, bool) override
    {
        auto* export_ = dynamic_cast<CTaskContextSaveFromKv*>(context);
        if (!export_) {
            if (auto* read = dynamic_cast<CTaskContextImageFileReader*>(context))
                fReads.push_back(read->fFile.GetPath());
            delete context;
            return 0;
        }
        fJobs.emplace_back(export_);
        fTexts.emplace_back(text ? text : "");
        return int32_t(fJobs.size());
    }
    void RevealInFinder(const std::vector<CFileSpec>& files) override { Note("reveal", files); }
    void OpenWithApplication(const std::vector<CFileSpec>& files, int32_t) override { Note("open", files); }
    int32_t MoveFilesToDoneFolder(const std::vector<CFileSpec>& files) override
    {
        Note("done", files);
        return 0;
    }
    void Clear()
    {
        fJobs.clear();
        fTexts.clear();
        fShown.clear();
    }
    void Note(const std::string& what, const std::vector<CFileSpec>& files)
    {
        for (const CFileSpec& file : files)
            fShown.push_back(what + " " + file.ActualName(true));
    }

    std::vector<std::unique_ptr<CTaskContextSaveFromKv>> fJobs;
    std::vector<std::string> fTexts;
    std::vector<std::string> fShown;
    std::vector<std::string> fReads;   // folders read again
};

class CBatchBrowser : public CThumbnailHandlerMacNG {
public:
    const sExportBatch* Batch(int32_t id) const
    {
        for (const sExportBatch* batch : fExportBatches)
            if (batch->fId == id)
                return batch;
        return nullptr;
    }
    size_t BatchCount() const { return fExportBatches.size(); }
    void Show(const std::string& folder) { fCurrentFolder = CFileSpec(folder.c_str()); }
    void WriteJobOrders(bool on) { fWriteJobOrder = on; }
    void SetDeviceBrowser(bool on, bool showImported = false)
    {
        fIsDeviceBrowser = on;
        fShowImported = showImported;
    }
};

class ExportFilesTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zr-exportfiles-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
        fs::create_directories(fFolder + "/out");
        fHub.SetImageCorrection(&fCorrection);
        fHub.SetImageDescription(&fDescription);
        fBrowser.SetCaptureFlow(&fFlow);
        fNames.fPattern = {"Full Raw Name"};
        // The import adjustment: the default preset.
        std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
        const CImageSetting preset(new CImageCorrection, new CImageDescription);
        coder->PutObject(CSetupHandler::kSettingKey, preset);
        const int32_t id =
            fSetups.AddItem(CFileSpec("/presets/Default.xml"), "Default", fSetups.GetUserFolder(), coder.release());
        fSetups.FindItem(id)->fDefault = 1;
        fSavedSetups = gSetupHandler;
        gSetupHandler = &fSetups;
    }
    void TearDown() override
    {
        gSetupHandler = fSavedSetups;
        fs::remove_all(fFolder);
    }

    // A VXF of the folder, its document held by the browser model.
    CRawImageFile* Vxf(const std::string& name, const sMiniVxf& vxf = {})
    {
        const std::vector<uint8_t> bytes = vxf.Build();
        const std::string path = fFolder + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        fBrowser.AddFile(new CRawImageFile(CFileSpec(path.c_str()), false, 0));
        return fBrowser.FindFile(CFileSpec(path.c_str()), true);
    }
    // A foreign image file (a small TIFF), its document held by the browser model.
    CRawImageFile* Foreign(const std::string& name)
    {
        sMiniTiff tiff;
        tiff.fBits = 8;
        const std::vector<uint8_t> bytes = tiff.Build();
        const std::string path = fFolder + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        CRawImageFile* document = fBrowser.CreateForeignImageFile(CFileSpec(path.c_str()), 0);
        if (document)
            fBrowser.AddFile(document);
        return document;
    }
    int16_t Export(const std::vector<CRawImageFile*>& files, const COutputPreset& preset, int32_t tag = 0,
                   bool useCurrent = false, int32_t* jobId = nullptr)
    {
        const CFileSpec out((fFolder + "/out").c_str());
        return fBrowser.ExportFiles(files, out, &fDate, &preset, &fNames, tag, true, jobId, useCurrent);
    }
    std::string Out(const std::string& name) const { return fFolder + "/out/" + name; }

    CPrivateTemporaryFolder fTemporaryFolder;
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CNotedCatalogue fCatalogue;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fHub;
    CBatchBrowser fBrowser;
    CKeepingFlow fFlow{&fHub, &fBrowser};
    CSetupHandler fSetups{&fFlow};
    CSetupHandler* fSavedSetups = nullptr;
    CExportNameHandler fNames;
    CDateTime fDate{2026, 5, 14, 10, 30, 0, 0};
    std::string fFolder;
};

const COutputPreset& Preset(int32_t index)
{
    static const std::vector<COutputPreset> presets = MakeExportPresets();
    return presets[size_t(index)];
}

}   // namespace

// One call, one batch: a job per file with its own name, no stream (the JPEG writer names its
// file when whole), and the notification once the last job is in, naming up to nine files.
TEST_F(ExportFilesTest, EveryFileMakesAJobAndTheBatchReportsOnce)
{
    for (const size_t count : {size_t(3), size_t(10)}) {
        SCOPED_TRACE(count);
        fFlow.Clear();
        fCatalogue.fNotes.clear();
        std::vector<CRawImageFile*> files;
        std::vector<std::string> names;
        for (size_t i = 0; i < count; ++i) {
            names.push_back("N" + std::to_string(count) + "_" + std::to_string(i));
            files.push_back(Vxf(names.back() + ".vxf"));
        }
        int32_t lastJob = 0;
        ASSERT_EQ(Export(files, Preset(1), 0, false, &lastJob), 0);
        ASSERT_EQ(fFlow.fJobs.size(), count);
        EXPECT_EQ(lastJob, int32_t(count));
        const int32_t batch = fFlow.fJobs[0]->fExportBatch;
        ASSERT_NE(fBrowser.Batch(batch), nullptr);
        EXPECT_EQ(fBrowser.Batch(batch)->fRemaining, int32_t(count));
        for (size_t i = 0; i < count; ++i) {
            const CTaskContextSaveFromKv& job = *fFlow.fJobs[i];
            EXPECT_EQ(job.fDestination.GetPath(), Out(names[i] + ".jpg"));
            EXPECT_EQ(fFlow.fTexts[i], names[i] + ".jpg");
            EXPECT_EQ(job.fExportBatch, batch);
            EXPECT_TRUE(job.fNoStream);
            EXPECT_FALSE(job.fOutputStream);
            EXPECT_TRUE(job.IsInternal());
            EXPECT_EQ(job.fHistoryAction, 0);
            EXPECT_EQ(job.fJpegQuality, 768);
            EXPECT_FALSE(job.fFastPreview);
        }
        for (size_t i = 0; i < count; ++i) {
            const CTaskContextSaveFromKv& job = *fFlow.fJobs[i];
            fBrowser.ReportExported(job.fFirstSources, job.fDestination, batch, true);
            EXPECT_EQ(fCatalogue.fNotes.size(), i + 1 == count ? 1u : 0u);
        }
        EXPECT_EQ(fBrowser.Batch(batch), nullptr);
        const std::string expected =
            count == 3 ? "3 images exported | N3_0.jpg, N3_1.jpg, N3_2.jpg" : "10 images exported | ";
        EXPECT_EQ(fCatalogue.fNotes, std::vector<std::string>{expected});
    }
}

// A long session: the model lists every file it exported, but a finished file gives back its
// decoded settings (the colour tables of one setting alone take about 0.6 MB), so what the
// process holds stays flat over hundreds of files instead of growing by that much a file.
TEST_F(ExportFilesTest, WhatTheProcessHoldsStaysFlatOverManyExportedFiles)
{
    constexpr size_t kRounds = 8, kPerRound = 20, kSettleRounds = 2;
    size_t before = 0;
    for (size_t round = 0; round < kRounds; ++round) {
        if (round == kSettleRounds)
            before = AllocatedBytes();
        std::vector<CRawImageFile*> files;
        for (size_t i = 0; i < kPerRound; ++i)
            files.push_back(Vxf("L" + std::to_string(round) + "_" + std::to_string(i) + ".vxf"));
        ASSERT_EQ(Export(files, Preset(1)), 0);
        ASSERT_EQ(fFlow.fJobs.size(), kPerRound);
        const int32_t batch = fFlow.fJobs[0]->fExportBatch;
        for (const auto& job : fFlow.fJobs)
            fBrowser.ReportExported(job->fFirstSources, job->fDestination, batch, true);
        fFlow.Clear();
        fCatalogue.fNotes.clear();
    }
    const size_t after = AllocatedBytes();
    const double perFile = (double(after) - double(before)) / double((kRounds - kSettleRounds) * kPerRound);
    EXPECT_LT(perFile, 48.0 * 1024) << "bytes kept per exported file";
    EXPECT_EQ(fBrowser.GetFileCount(true), int32_t(kRounds * kPerRound));
    // A file exported again reads its settings anew.
    CRawImageFile* first = fBrowser.FindFile(CFileSpec((fFolder + "/L0_0.vxf").c_str()), true);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->CurrentSetting(), nullptr);
    ASSERT_EQ(Export({first}, Preset(1)), 0);
    EXPECT_EQ(fFlow.fJobs.size(), 1u);
}

// The batch's kind says how its end shows the files; failed jobs count but show nothing, and
// kinds of 10 and more move the sources of the exported files.
TEST_F(ExportFilesTest, ABatchEndsAsItsKindSays)
{
    const struct {
        int32_t fKind;
        bool fWritten;
        std::vector<std::string> fShown;
        std::vector<std::string> fNotes;
    } cases[] = {
        {0, true, {}, {"1 image exported | K.jpg"}},
        {1, true, {"open K.jpg"}, {}},
        {2, true, {"reveal K.jpg"}, {}},
        {10, true, {"done K.vxf"}, {"1 image exported | K.jpg"}},
        {12, true, {"reveal K.jpg", "done K.vxf"}, {}},
        {2, false, {}, {}},
    };
    CRawImageFile* file = Vxf("K.vxf");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fKind << (c.fWritten ? "" : " failed"));
        fFlow.Clear();
        fCatalogue.fNotes.clear();
        ASSERT_EQ(Export({file}, Preset(1), c.fKind), 0);
        ASSERT_EQ(fFlow.fJobs.size(), 1u);
        const CTaskContextSaveFromKv& job = *fFlow.fJobs[0];
        fBrowser.ReportExported(job.fFirstSources, job.fDestination, job.fExportBatch, c.fWritten);
        EXPECT_EQ(fFlow.fShown, c.fShown);
        EXPECT_EQ(fCatalogue.fNotes, c.fNotes);
        EXPECT_EQ(fBrowser.BatchCount(), 0u);
    }
    // An unknown batch changes nothing, but the folder shown is read again when it holds the file.
    EXPECT_TRUE(fFlow.fReads.empty());
    fBrowser.Show(fFolder + "/out");
    fBrowser.ReportExported({}, CFileSpec(Out("x.jpg").c_str()), 99, true);
    fBrowser.ReportExported({}, CFileSpec((fFolder + "/x.jpg").c_str()), 99, true);
    EXPECT_TRUE(fFlow.fShown.empty());
    EXPECT_EQ(fFlow.fReads, std::vector<std::string>{fFolder + "/out"});
}

// With job orders on, each call makes one order that every file of the call joins, also a file
// skipped after a failure; each job carries it.
TEST_F(ExportFilesTest, AJobOrderHoldsEveryFileOfTheCall)
{
    fBrowser.WriteJobOrders(true);
    std::vector<CRawImageFile*> files{Vxf("J1.vxf"), Vxf("J2.vxf")};
    const COutputPreset tiff("TIFF", 0, 0, 300, 0, 0, 0, 100, "Source");
    ASSERT_EQ(Export(files, tiff), 0);
    ASSERT_EQ(fBrowser.GetExportJobs().size(), 1u);
    CExportJob* order = fBrowser.GetExportJobs()[0];
    EXPECT_EQ(order->GetFileCount(), 2);
    ASSERT_EQ(fFlow.fJobs.size(), 2u);
    for (const auto& job : fFlow.fJobs)
        EXPECT_EQ(job->fExportJob, order);
    EXPECT_FALSE(order->IsComplete());
    // A destination that cannot be opened fails the call; the next file is skipped but recorded.
    fFlow.Clear();
    const CFileSpec nowhere((fFolder + "/missing/folder").c_str());
    EXPECT_EQ(fBrowser.ExportFiles(files, nowhere, &fDate, &tiff, &fNames, 0, true, nullptr, false), -1);
    EXPECT_TRUE(fFlow.fJobs.empty());
    ASSERT_EQ(fBrowser.GetExportJobs().size(), 2u);
    EXPECT_EQ(fBrowser.GetExportJobs()[1]->GetFileCount(), 2);
    EXPECT_EQ(fBrowser.BatchCount(), 1u);   // the first call's batch, still waiting for its jobs
}

// A DNG holds raw data: a foreign image makes no job and takes no name, and the batch waits only
// for the jobs that exist. A layered document is one job of every file, named after the first,
// while each file still takes its name; its stream replaces a file of that name only when the
// job succeeds. A TIFF gets such a stream too.
TEST_F(ExportFilesTest, DngLayeredAndTiffJobs)
{
    CRawImageFile* picture = Foreign("IMG.tif");
    ASSERT_NE(picture, nullptr);
    ASSERT_EQ(picture->GetKind(), kRawDocumentForeign);
    std::vector<CRawImageFile*> vxfs;
    for (const char* name : {"A", "B", "C", "D"})
        vxfs.push_back(Vxf(std::string(name) + ".vxf"));

    int32_t sequence = fNames.fSequenceNumber;
    int32_t lastJob = 7;
    EXPECT_EQ(Export({picture}, Preset(0), 0, false, &lastJob), 0);
    EXPECT_TRUE(fFlow.fJobs.empty());
    EXPECT_EQ(lastJob, 0);
    EXPECT_EQ(fNames.fSequenceNumber, sequence);
    EXPECT_EQ(fBrowser.BatchCount(), 0u);

    EXPECT_EQ(Export({vxfs[0], picture, vxfs[1]}, Preset(0)), 0);
    ASSERT_EQ(fFlow.fJobs.size(), 2u);
    EXPECT_EQ(fNames.fSequenceNumber, sequence + 2);
    EXPECT_EQ(fFlow.fJobs[1]->fDestination.GetPath(), Out("B.dng"));
    EXPECT_EQ(fFlow.fTexts[1], "B.dng");
    EXPECT_TRUE(fFlow.fJobs[1]->fNoStream);
    ASSERT_EQ(fBrowser.BatchCount(), 1u);
    EXPECT_EQ(fBrowser.Batch(fFlow.fJobs[0]->fExportBatch)->fRemaining, 2);
    fFlow.Clear();

    // An earlier export of the layered document's name stays while the new one is written.
    std::ofstream(Out("A.psd")) << "earlier";
    const COutputPreset layers("Layers", 7, 0, 300, 0, 0, 0, 100, "Source");
    sequence = fNames.fSequenceNumber;
    EXPECT_EQ(Export(vxfs, layers), 0);
    ASSERT_EQ(fFlow.fJobs.size(), 1u);
    const CTaskContextSaveFromKv& layered = *fFlow.fJobs[0];
    EXPECT_EQ(layered.fDestination.GetPath(), Out("A.psd"));
    EXPECT_EQ(fFlow.fTexts[0], "A.psd");
    EXPECT_EQ(layered.GetSourceCount(), 4);
    EXPECT_EQ(layered.fSources[3].GetPath(), vxfs[3]->GetPath());
    EXPECT_EQ(fNames.fSequenceNumber, sequence + 4);
    EXPECT_TRUE(layered.fOutputStream);
    std::ifstream earlier(Out("A.psd"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier");
    fFlow.Clear();

    const COutputPreset tiff("TIFF", 0, 0, 300, 0, 0, 0, 100, "Source");
    EXPECT_EQ(Export({vxfs[2]}, tiff), 0);
    ASSERT_EQ(fFlow.fJobs.size(), 1u);
    EXPECT_EQ(fFlow.fJobs[0]->fDestination.GetPath(), Out("C.tif"));
    EXPECT_FALSE(fFlow.fJobs[0]->fNoStream);
    EXPECT_TRUE(fFlow.fJobs[0]->fOutputStream);
    EXPECT_FALSE(fs::exists(Out("C.tif")));
}

// The image data's adjustments (use current): one file with moiré removal and no noise filter
// is layered twice, without and with the removal; the flow's image description is as before.
TEST_F(ExportFilesTest, OneLayeredFileWithMoireRemovalMakesTwoLayers)
{
    CRawImageFile* file = Vxf("M.vxf");
    fCorrection.SetMoireRemoval(40);
    fCorrection.SetPartEnabled(CImageCorrection::ePartNoiseFilter, false);
    ASSERT_NE(fCorrection.GetPartState(CImageCorrection::ePartNoiseFilter), 0);
    fDescription.SetRelativeCrop(tRelativeCrop(0.1, 0.2, 0.7, 0.9));
    fDescription.SetRotation(90);
    fDescription.SetZoom(37);
    const COutputPreset layers("Layers", 3, 0, 300, 4, 0, 0, 50, "Source");
    ASSERT_EQ(Export({file}, layers, 0, true), 0);
    ASSERT_EQ(fFlow.fJobs.size(), 1u);
    const CTaskContextSaveFromKv& job = *fFlow.fJobs[0];
    ASSERT_EQ(job.GetSourceCount(), 2);
    EXPECT_EQ(job.fSources[0], job.fSources[1]);
    EXPECT_EQ(job.fSettings[0]->GetImageCorrection()->GetMoireRemoval(), 0);
    EXPECT_EQ(job.fSettings[1]->GetImageCorrection()->GetMoireRemoval(), 40);
    EXPECT_EQ(fDescription.GetRelativeCrop().fTop, 0.2);
    EXPECT_EQ(fDescription.GetRotation(), 90);
    EXPECT_EQ(fDescription.GetZoom(), 37.0f);
}

// A capture not yet converted takes the import adjustment; its user crop becomes the centred
// square of the upright image, inside the frame in both orientations.
TEST_F(ExportFilesTest, AUserCropOfACaptureExportsAsTheCentredSquare)
{
    const struct {
        uint16_t fOrientation;
        tRelativeCrop fCrop;
    } cases[] = {
        {1, tRelativeCrop(0.125, 0, 0.875, 1)},   // 32 x 24
        {6, tRelativeCrop(0, 0.125, 1, 0.875)},   // turned: 24 x 32
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fOrientation);
        fFlow.Clear();
        sMiniVxf capture;
        capture.fOrientation = c.fOrientation;
        capture.fExtraTags = [](CRawTiffHeader& h) {
            const double matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
            h.SetMultiDoubleTag(kIfd0, kDNGColorMatrix1, matrix, 9, eTiffSRational);
            const int32_t origin[2] = {4, 2}, size[2] = {12, 12};
            h.SetMultiIntegerTag(kMakerNoteIfd, kUserCropOriginMaker, origin, 2, eTiffLong);
            h.SetMultiIntegerTag(kMakerNoteIfd, kUserCropSizeMaker, size, 2, eTiffLong);
        };
        CRawImageFile* file = Vxf("P" + std::to_string(c.fOrientation) + ".vxf", capture);
        ASSERT_EQ(file->GetKind(), kRawDocumentCapture);
        ASSERT_EQ(Export({file}, Preset(1)), 0);
        ASSERT_EQ(fFlow.fJobs.size(), 1u);
        const CTaskContextSaveFromKv& job = *fFlow.fJobs[0];
        EXPECT_TRUE(job.fUserCrop);
        EXPECT_EQ(job.fSettings[0]->GetName(), "Default");
        const tRelativeCrop crop = job.fSettings[0]->GetImageDescription()->GetRelativeCrop();
        EXPECT_DOUBLE_EQ(crop.fLeft, c.fCrop.fLeft);
        EXPECT_DOUBLE_EQ(crop.fTop, c.fCrop.fTop);
        EXPECT_DOUBLE_EQ(crop.fRight, c.fCrop.fRight);
        EXPECT_DOUBLE_EQ(crop.fBottom, c.fCrop.fBottom);
    }
}

// A foreign image has no fast preview: it and every later file of the call are developed at the
// preview's size, but the caller's preset stays a fast preview for the next call.
TEST_F(ExportFilesTest, AForeignImageEndsTheFastPreviewOfTheCallOnly)
{
    CRawImageFile* picture = Foreign("IMG.tif");
    ASSERT_NE(picture, nullptr);
    CRawImageFile* file = Vxf("F.vxf");
    COutputPreset fast = Preset(3);
    ASSERT_EQ(Export({picture, file}, fast), 0);
    EXPECT_EQ(fast.fSizeRestriction, 5);
    EXPECT_EQ(fast.fMaxWidth, 0.0);
    ASSERT_EQ(fFlow.fJobs.size(), 2u);
    for (const auto& job : fFlow.fJobs) {
        EXPECT_FALSE(job->fFastPreview);
        const COutputPreset* rendered = job->fSettings[0]->GetOutputPreset();
        ASSERT_NE(rendered, nullptr);
        EXPECT_EQ(rendered->fSizeRestriction, 1);
        EXPECT_EQ(rendered->fMaxWidth, 750.0);
        EXPECT_EQ(rendered->fMaxHeight, 750.0);
    }
    EXPECT_TRUE(fFlow.fJobs[0]->fForeignSource);
    fFlow.Clear();
    ASSERT_EQ(Export({file}, fast), 0);
    ASSERT_EQ(fFlow.fJobs.size(), 1u);
    EXPECT_TRUE(fFlow.fJobs[0]->fFastPreview);
    EXPECT_TRUE(fFlow.fJobs[0]->fNoStream);
}

// ---- Metadata ----

namespace {

// A VXF of the folder with an XMP packet of these properties (none: no packet).
std::vector<uint8_t> VxfWithXmp(const std::vector<std::pair<int32_t, std::string>>& properties)
{
    sMiniVxf vxf;
    if (!properties.empty()) {
        CXMPData xmp;
        for (const auto& property : properties)
            xmp.SetProperty(property.first, property.second);
        const std::string packet = SerializeXMPData(xmp);
        vxf.fExtraTags = [packet](CRawTiffHeader& h) {
            h.SetTagData(kIfd0, 700, const_cast<char*>(packet.data()), uint32_t(packet.size()), false, 1);
        };
    }
    return vxf.Build();
}

}   // namespace

// The selection's shared metadata, case by case: each row selects documents of these properties.
TEST_F(ExportFilesTest, TheSelectionSharesWhatItsDocumentsHaveInCommon)
{
    using tProperties = std::vector<std::pair<int32_t, std::string>>;
    std::string multiple;
    GetCatalogueString(std::string("Label#12"), multiple);
    ASSERT_FALSE(multiple.empty());
    const struct {
        const char* fWhat;
        std::vector<tProperties> fDocuments;   // an empty list: a document without XMP
        int16_t fAnswer;
        std::string fRating, fKeywords, fCreator;
    } cases[] = {
        {"one document", {{{31, "4"}, {2, "a, b"}, {0, "Ada"}}}, 0, "4", "a, b", "Ada"},
        {"ratings 2 and 5", {{{31, "2"}}, {{31, "5"}}}, 0, "25", "", ""},
        {"equal ratings", {{{31, "3"}, {0, "Ada"}}, {{31, "3"}, {0, "Ada"}}}, 0, "3", "", "Ada"},
        {"common keywords", {{{2, "a, b"}}, {{2, "b, c"}}}, 0, "0", "b," + multiple, ""},
        {"differing creators", {{{0, "Ada"}}, {{0, "Bo"}}}, 0, "0", "", multiple},
        {"one without XMP skipped", {{{0, "Ada"}, {31, "2"}}, {}, {{0, "Ada"}, {31, "2"}}}, 0, "2", "", "Ada"},
        {"the first without XMP", {{}, {{0, "Ada"}}}, -1, "", "", ""},
    };
    int32_t made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        fBrowser.SelectFile(-1, false);
        for (const tProperties& properties : c.fDocuments) {
            const std::vector<uint8_t> bytes = VxfWithXmp(properties);
            const std::string path = fFolder + "/S" + std::to_string(made++) + ".vxf";
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            fBrowser.AddFile(new CRawImageFile(CFileSpec(path.c_str()), false, 0));
            fBrowser.FindFile(CFileSpec(path.c_str()), true)->SetSelected(true);
        }
        CXMPData result;
        result.SetProperty(5, "left over");
        EXPECT_EQ(fFlow.MergeSelectionMetadata(result), c.fAnswer);
        EXPECT_EQ(result.GetProperty(kXMPRating), c.fRating);
        EXPECT_EQ(result.GetProperty(kXMPSubject), c.fKeywords);
        EXPECT_EQ(result.GetProperty(kXMPCreator), c.fCreator);
        EXPECT_FALSE(result.IsPropertySet(5));
    }
    fBrowser.SelectFile(-1, false);
    CXMPData result;
    EXPECT_EQ(fFlow.MergeSelectionMetadata(result), -1);
}

// The capture date goes into the document's copy of the template; without a date tag the
// template arrives as it is, and without a template nothing does.
TEST_F(ExportFilesTest, TheTemplateGivesANewDocumentItsCaptureDate)
{
    class CTemplateFlow : public CCaptureFlow {
    public:
        std::unique_ptr<CXMPData> GetMetadataTemplate(bool forCapture) override
        {
            fAsked.push_back(forCapture);
            if (!fTemplate)
                return nullptr;
            return std::make_unique<CXMPData>(*fTemplate);
        }
        std::unique_ptr<CXMPData> fTemplate;
        std::vector<bool> fAsked;
    } flow;
    const std::string dated = fFolder + "/dated.vxf", undated = fFolder + "/undated.vxf";
    const auto write = [](const std::string& path, const sMiniVxf& vxf) {
        const std::vector<uint8_t> bytes = vxf.Build();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    write(dated, sMiniVxf());   // DateTime 2026:05:14 10:30:00
    sMiniVxf withoutDate;
    withoutDate.fExtraTags = [](CRawTiffHeader& h) { h.RemoveTag(kIfd0, kDateTime); };
    write(undated, withoutDate);

    flow.ApplyMetadataTemplate(nullptr, true);
    CRawImageFile none(CFileSpec(undated.c_str()), false, 0);
    flow.ApplyMetadataTemplate(&none, true);
    EXPECT_FALSE(none.GetXMPData() && none.GetXMPData()->HasAnyProperty());

    CRawImageFile captured(CFileSpec(dated.c_str()), false, 0);
    flow.ApplyMetadataTemplate(&captured, true);
    ASSERT_NE(captured.GetXMPData(), nullptr);
    EXPECT_EQ(captured.GetXMPData()->GetProperty(kXMPDateCreated), "2026-05-14T10:30:00");

    flow.fTemplate = std::make_unique<CXMPData>();
    flow.fTemplate->SetProperty(kXMPCreator, "Ada");
    flow.fTemplate->SetProperty(kXMPDateCreated, "2020-01-01T00:00:00");
    CRawImageFile kept(CFileSpec(undated.c_str()), false, 0);
    flow.ApplyMetadataTemplate(&kept, true);
    ASSERT_NE(kept.GetXMPData(), nullptr);
    EXPECT_EQ(kept.GetXMPData()->GetProperty(kXMPCreator), "Ada");
    EXPECT_EQ(kept.GetXMPData()->GetProperty(kXMPDateCreated), "2020-01-01T00:00:00");
    // The template itself keeps its date: each document gets a copy.
    CRawImageFile second(CFileSpec(dated.c_str()), false, 0);
    flow.ApplyMetadataTemplate(&second, true);
    EXPECT_EQ(second.GetXMPData()->GetProperty(kXMPDateCreated), "2026-05-14T10:30:00");
    EXPECT_EQ(flow.fTemplate->GetProperty(kXMPDateCreated), "2020-01-01T00:00:00");
    // A new file of an import has no date of its own yet: the capture it is made from dates it.
    const CFileSpec fresh((fFolder + "/new.vxf").c_str());
    CRawImageFile undatedNew(fresh, true, 0);
    flow.ApplyMetadataTemplate(&undatedNew, true);
    ASSERT_NE(undatedNew.GetXMPData(), nullptr);
    EXPECT_EQ(undatedNew.GetXMPData()->GetProperty(kXMPDateCreated), "2020-01-01T00:00:00");
    CRawImageFile datedNew(fresh, true, 0);
    flow.ApplyMetadataTemplate(&datedNew, true, &captured);
    ASSERT_NE(datedNew.GetXMPData(), nullptr);
    EXPECT_EQ(datedNew.GetXMPData()->GetProperty(kXMPDateCreated), "2026-05-14T10:30:00");
    EXPECT_EQ(datedNew.GetXMPData()->GetProperty(kXMPCreator), "Ada");
    EXPECT_EQ(flow.fAsked, std::vector<bool>(6, false));
}

// The names an export would make: repeated within one export, repeated across two into one
// folder, or taken already; a layered export names one file; the sequence numbers do not move.
TEST_F(ExportFilesTest, CheckExportNamesFindsRepeatedAndTakenNames)
{
    const std::vector<CRawImageFile*> files = {Vxf("A.vxf"), Vxf("B.vxf")};
    const COutputPreset& jpeg = Preset(1);
    const COutputPreset tiff("TIFF", 0, 0, 300, 0, 0, 0, 100, "Source");
    const COutputPreset layers("Layers", 3, 0, 300, 0, 0, 0, 100, "Source");
    const CFileSpec out((fFolder + "/out").c_str()), other(fFolder.c_str());
    CExportNameHandler raw, numbered, fixed;
    const std::string rawName = raw.GetTokenKey(CTokenNameHandler::eTokenFullRawName);
    raw.fPattern = {rawName};
    numbered.fPattern = {rawName, raw.GetTokenKey(CTokenNameHandler::eTokenSequence)};
    numbered.fSequenceNumber = 7;
    fixed.fPattern = {raw.GetTokenKey(CTokenNameHandler::eTokenNameText)};
    fixed.fNameText = "Shoot";
    std::ofstream(fFolder + "/out/B.tif") << "x";
    const struct {
        const char* fCase;
        CExportNameHandler* fNames1;
        const COutputPreset* fPreset2;
        const CFileSpec* fFolder2;
        int32_t fResult;
        const char* fName;
    } cases[] = {
        {"two distinct names", &raw, nullptr, &out, 0, ""},
        {"one fixed name twice", &fixed, nullptr, &out, -1, "Shoot.jpg"},
        {"both exports into one folder", &raw, &jpeg, &out, -1, "A.jpg"},
        {"both exports into two folders", &raw, &jpeg, &other, 0, ""},
        {"the second export's name is taken", &raw, &tiff, &out, 1, "B.tif"},
        {"numbered names", &numbered, &jpeg, &other, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fCase);
        std::string name = "left over";
        CExportNameHandler second = raw;
        EXPECT_EQ(fBrowser.CheckExportNames(files, &fDate, c.fPreset2 != nullptr, out, &jpeg, c.fNames1, *c.fFolder2,
                                            c.fPreset2, &second, name),
                  c.fResult);
        EXPECT_EQ(name, c.fName);
    }
    EXPECT_EQ(numbered.fSequenceNumber, 7);
    // A layered export makes one file of all: a fixed name is not repeated.
    std::string name;
    EXPECT_EQ(fBrowser.CheckExportNames(files, &fDate, false, out, &layers, &fixed, out, nullptr, nullptr, name), 0);
    // A DNG holds raw data: a foreign image plans no name.
    const std::vector<CRawImageFile*> mixed = {Vxf("C.vxf"), Foreign("C.tif")};
    EXPECT_EQ(fBrowser.CheckExportNames(mixed, &fDate, false, out, &Preset(0), &raw, out, nullptr, nullptr, name), 0);
    EXPECT_EQ(fBrowser.CheckExportNames(mixed, &fDate, false, out, &tiff, &raw, out, nullptr, nullptr, name), -1);
    EXPECT_EQ(name, "C.tif");
}

// The filter of a folder browser hides kept captures of backs whose code lies from 1 to 7 (0 names
// no back); a device browser shows them. Deleting the selection is a device browser's: the selected documents go
// from the model, the others stay.
TEST_F(ExportFilesTest, TheFilterAndTheDeletionOfADeviceBrowser)
{
    sMiniVxf early;
    early.fExtraTags = [](CRawTiffHeader& h) {
        h.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 5, kTiffTypeChoose);
        h.SetImageUniqueID(0x0000123400000099ull);   // not among the shown documents
    };
    sMiniVxf unknown;
    unknown.fExtraTags = [](CRawTiffHeader& h) { h.RemoveTag(kMakerNoteIfd, kBackModelMaker); };
    CRawImageFile* old = Vxf("Early.vxf", early);
    CRawImageFile* recent = Vxf("Recent.vxf");
    CRawImageFile* unnamed = Vxf("Unnamed.vxf", unknown);
    ASSERT_NE(old, nullptr);
    ASSERT_NE(recent, nullptr);
    ASSERT_NE(unnamed, nullptr);
    ASSERT_EQ(old->GetSourceType(), 1);
    EXPECT_FALSE(fBrowser.PassesFilter(old));
    EXPECT_TRUE(fBrowser.PassesFilter(recent));
    // A capture whose back is not named (code 0) is not hidden.
    EXPECT_TRUE(fBrowser.PassesFilter(unnamed));
    fBrowser.SetDeviceBrowser(true);
    EXPECT_TRUE(fBrowser.PassesFilter(old));

    fBrowser.SetDeviceBrowser(false);
    CRawImageFile* kept = Vxf("Kept.vxf");
    CRawImageFile* chosen = Vxf("Chosen.vxf");
    chosen->SetSelected(true);
    EXPECT_EQ(fBrowser.DeleteSelectedFiles(), 0);
    EXPECT_NE(fBrowser.FindFile(CFileSpec((fFolder + "/Chosen.vxf").c_str()), true), nullptr);
    // The documents share one image id: a device browser shows them only with the imported ones.
    fBrowser.SetDeviceBrowser(true, true);
    fBrowser.UpdateVisibleFiles();
    EXPECT_EQ(fBrowser.DeleteSelectedFiles(), 1);
    EXPECT_EQ(fBrowser.FindFile(CFileSpec((fFolder + "/Chosen.vxf").c_str()), true), nullptr);
    EXPECT_EQ(fBrowser.FindFile(CFileSpec((fFolder + "/Kept.vxf").c_str()), true), kept);
    // Only the model forgets it: no camera holds it, and the file itself stays.
    EXPECT_TRUE(fs::exists(fFolder + "/Chosen.vxf"));
}
