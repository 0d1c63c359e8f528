// The browser model's import of files and the import server: destination names and their clash
// rule, the lists of files the jobs write, the setting an import attaches, what the user is told
// of a failed conversion, and the import jobs' results, texts and finishing steps.
#include "ConvertingCamera.h"
#include "ConvertedCapture.h"
#include "ForwardingStream.h"
#include "DNGTestSupport.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "TestMessageFactory.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlow.h"
#include "GeneratedCapture.h"
#include "UDustPoint.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "URawImageFile.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServerImport.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTokenNameHandler.h"
#include "UUserInterfaceHeadless.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The catalogue texts the import reads.
void AddImportTexts(CTestMessageFactory& catalogue)
{
    const char* tokens[] = {"Raw Name", "Raw Number", "Capture Date", "Name", "Date", "Sequence Number",
                            "Full Raw Name"};
    for (int32_t i = 0; i < 7; ++i)
        catalogue.AddText("NameTokens#" + std::to_string(i), tokens[i]);
    catalogue.AddText("HistoryActions#2", "Imported");
    catalogue.AddText("TaskMessage#3", "Cancelled");
    catalogue.AddText("TaskMessage#6", "Failed");
    catalogue.AddText("Script#12", "Rename failed: #1@");
    catalogue.AddText("Script#13", "Import failed: #1@");
    catalogue.AddText("Script#14", "#1@ -> #2@ exists");
    for (int32_t i = 0; i < 15; ++i)
        catalogue.AddText("CaptureError#" + std::to_string(i), "error " + std::to_string(i));
}

void Touch(const std::string& path, const std::string& bytes = "x")
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A small capture of a CCD back with its calibration; each seed a scene and image id of its own.
std::vector<uint8_t> Capture(uint32_t seed)
{
    std::string why;
    std::vector<uint8_t> bytes = GeneratedCapture(true, seed, why);
    EXPECT_FALSE(bytes.empty()) << why;
    return bytes;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The browser model with what it reports to the platform recorded and the lists opened up.
class CImportingBrowser : public CThumbnailHandlerMacNG {
public:
    void FinishedImporting(const CFileSpec& folder, const std::vector<CFileSpec>& files, int32_t key) override
    {
        ++fFinished;
        fFinishedFolder = folder.GetPath();
        fFinishedFiles = files;
        fFinishedKey = key;
    }
    void UpdateThumbnail(const CFileSpec& spec, bool, bool) override { fThumbnails.push_back(spec.GetPath()); }
    void ShowFolder(const std::string& path) { fCurrentFolder = CFileSpec(path.c_str()); }
    bool OwnJobFile(const std::string& path) { return IsOwnJobFile(CFileSpec(path.c_str())); }

    int32_t fFinished = 0;
    std::string fFinishedFolder;
    std::vector<CFileSpec> fFinishedFiles;
    int32_t fFinishedKey = 0;
    std::vector<std::string> fThumbnails;
};

class CRevealingFlow : public CCaptureFlow {
public:
    using CCaptureFlow::CCaptureFlow;
    void RevealInFinder(const std::vector<CFileSpec>& files) override
    {
        for (const CFileSpec& file : files)
            fRevealed.push_back(file.GetPath());
    }
    std::vector<std::string> fRevealed;
};

class ImportFiles : public testing::Test {
protected:
    void SetUp() override
    {
        UseResourceFolder();
        AddImportTexts(fCatalogue);
        char pattern[] = "/tmp/zr-importfiles-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
        fs::create_directories(fFolder + "/card");
        fs::create_directories(fFolder + "/out");
        fBrowser.SetCameraProxy(&fProxy);
        fNames = std::make_unique<CExportNameHandler>();
        fNames->fPattern = {"Full Raw Name"};
    }
    void TearDown() override
    {
        gUserInterface = nullptr;
        fs::remove_all(fFolder);
    }
    std::string Card(const std::string& name) const { return fFolder + "/card/" + name; }
    std::string Out(const std::string& name) const { return fFolder + "/out/" + name; }
    std::unique_ptr<CRawImageFile> Open(const std::string& path) const
    {
        return std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kAccessReadOnly), false, 0);
    }

    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CTestMessageFactory fCatalogue;
    CCameraProxyDirect fProxy{new CConvertingCamera, nullptr, nullptr, 0};
    CImportingBrowser fBrowser;
    std::unique_ptr<CExportNameHandler> fNames;
    std::string fFolder;
};

// A disk that fills while a transfer's writer thread writes the raw data of one file: streams
// opened on that file's temporary away from the test's thread fail after a few kilobytes.
class CFullDiskStream : public CForwardingStream {
public:
    explicit CFullDiskStream(CStream* inner) : CForwardingStream(inner) {}
    int16_t WriteBytes(const void* source, int32_t count) override
    {
        fBudget -= count;
        return fBudget < 0 ? 28 : fInner->WriteBytes(source, count);
    }

private:
    int64_t fBudget = 4096;
};

class CWriterFullDiskFactory : public CStreamFactoryMac {
public:
    explicit CWriterFullDiskFactory(std::string name) : fName(std::move(name)), fSaved(gStreamFactory)
    {
        gStreamFactory = this;
    }
    ~CWriterFullDiskFactory() override { gStreamFactory = fSaved; }
    using CStreamFactoryMac::OpenStream;
    CStream* OpenStream(CFileSpec& fileSpec) override
    {
        CStream* inner = CStreamFactoryMac::OpenStream(fileSpec);
        const bool writer = std::this_thread::get_id() != fTestThread;
        if (inner && writer && fileSpec.GetPath().find(fName + ".zrtmp-") != std::string::npos)
            return new CFullDiskStream(inner);
        return inner;
    }

private:
    std::string fName;
    CStreamFactory* fSaved;
    std::thread::id fTestThread = std::this_thread::get_id();
};

}   // namespace

// Names: the clash rule with and without a sequence number, a pattern whose names repeat, and a
// foreign image's own extension or its own place.
TEST_F(ImportFiles, DestinationNamesFollowTheClashRule)
{
    Touch(Out("A.vxf"));
    CRawImageFile capture(CFileSpec(Card("A.KVW").c_str()), true, 0);
    const CFileSpec folder((fFolder + "/out").c_str());
    EXPECT_EQ(fBrowser.ImportDestination(&capture, folder, *fNames, "A", nullptr).GetPath(), Out("A_1.vxf"));
    Touch(Out("A_1.vxf"));
    EXPECT_EQ(fBrowser.ImportDestination(&capture, folder, *fNames, "A", nullptr).GetPath(), Out("A_2.vxf"));

    // A sequence number makes the name again, with the next number and no suffix.
    CExportNameHandler numbered;
    numbered.fPattern = {"X", "Sequence Number"};
    numbered.fSequenceNumber = 1;
    const std::string first = numbered.MakeName(&capture, nullptr);
    EXPECT_EQ(first, "X0001");
    Touch(Out("X0001.vxf"));
    EXPECT_EQ(fBrowser.ImportDestination(&capture, folder, numbered, first, nullptr).GetPath(), Out("X0002.vxf"));
    // A number that does not advance makes the same name every time: the counter takes over.
    numbered.fAutoIncrement = false;
    numbered.fSequenceNumber = 1;
    EXPECT_EQ(fBrowser.ImportDestination(&capture, folder, numbered, "X0001", nullptr).GetPath(), Out("X0001_1.vxf"));

    // A foreign image keeps its extension as written; in its own folder under its own name it
    // is imported where it stands.
    Touch(Card("IMG.JPG"));
    CRawImageFile image(CFileSpec(Card("IMG.JPG").c_str()), true, kRawDocumentForeign);
    EXPECT_EQ(fBrowser.ImportDestination(&image, folder, *fNames, "X", nullptr).GetPath(), Out("X.JPG"));
    const CFileSpec card((fFolder + "/card").c_str());
    EXPECT_EQ(fBrowser.ImportDestination(&image, card, *fNames, "IMG", nullptr).GetPath(), Card("IMG.JPG"));
}

// The second of three captures fails: the first stays imported, the third is not touched, the
// second leaves nothing, and the lists and the count of files still to import say so.
TEST_F(ImportFiles, TheFirstFailureStopsTheRun)
{
    WriteBytes(Card("A.KVW"), Capture(1));
    std::vector<uint8_t> cut = Capture(2);
    cut.resize(cut.size() / 2);
    WriteBytes(Card("B.KVW"), cut);
    WriteBytes(Card("C.KVW"), Capture(3));
    std::vector<std::unique_ptr<CRawImageFile>> documents;
    std::vector<CRawImageFile*> sources;
    for (const char* name : {"A.KVW", "B.KVW", "C.KVW"}) {
        documents.push_back(Open(Card(name)));
        sources.push_back(documents.back().get());
    }
    CTaskContextImport context({}, CFileSpec(Out("").c_str()), nullptr, nullptr, nullptr, -1);
    context.fFilesToImport = 3;
    std::vector<CFileSpec> imported;
    const CFileSpec folder((fFolder + "/out").c_str());
    CXMPData caller;
    caller.SetProperty(kXMPDateCreated, "2001-02-03T04:05:06");
    const int16_t result =
        fBrowser.ImportFiles(sources, folder, *fNames, nullptr, &caller, nullptr, true, nullptr, &imported, &context);
    EXPECT_EQ(result, -1);
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0].GetPath(), Out("A.vxf"));
    EXPECT_TRUE(fs::exists(Out("A.vxf")));
    EXPECT_FALSE(fs::exists(Out("B.vxf")));
    EXPECT_FALSE(fs::exists(Out("C.vxf")));
    EXPECT_EQ(context.fFilesToImport.load(), 1);
    EXPECT_TRUE(fBrowser.OwnJobFile(Out("A.vxf")));
    EXPECT_FALSE(fBrowser.OwnJobFile(Out("B.vxf")));
    for (const char* name : {"A.vxf", "B.vxf", "C.vxf"})
        EXPECT_FALSE(fBrowser.IsFileBeingWritten(CFileSpec(Out(name).c_str()))) << name;
    // Every file got its own copy of the metadata: the caller's record is as it was.
    EXPECT_EQ(caller.GetProperty(kXMPDateCreated), "2001-02-03T04:05:06");
    for (const auto& entry : fs::directory_iterator(Out("")))
        EXPECT_EQ(entry.path().filename().string().find(".zrtmp-"), std::string::npos) << entry.path();
}

// With a task manager the raw data is written on the transfer's writer thread after the previews,
// while the next file is read and converted. The file is the same as one written at once; a
// write that fails (a full disk) fails its file, which leaves nothing under its name or as a
// temporary, stops the run, and gives the job its code, whether the next file was already
// converted or it was the last.
TEST_F(ImportFiles, ARawDataWriteThatFailsFailsItsFileAndTheJob)
{
    WriteBytes(Card("A.KVW"), Capture(1));
    WriteBytes(Card("B.KVW"), Capture(2));
    WriteBytes(Card("C.KVW"), Capture(3));
    std::vector<std::unique_ptr<CRawImageFile>> documents;
    std::vector<CRawImageFile*> sources;
    for (const char* name : {"A.KVW", "B.KVW", "C.KVW"}) {
        documents.push_back(Open(Card(name)));
        sources.push_back(documents.back().get());
    }
    // The same capture written at once, without a writer thread.
    fs::create_directories(fFolder + "/whole");
    const std::string whole = fFolder + "/whole/A.vxf";
    ASSERT_EQ(fBrowser.ImportFile(sources[0], nullptr, CFileSpec(whole.c_str()), nullptr, nullptr, nullptr, nullptr,
                                  nullptr, true),
              0);
    const auto previewOf = [](const std::string& path) {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        int32_t width = 0, height = 0;
        std::vector<uint8_t> pixels;
        if (document.ReadPreview(nullptr, width, height) == 0 && width > 0 && height > 0) {
            pixels.resize(size_t(width) * size_t(height) * 3);
            if (document.ReadPreview(pixels.data(), width, height) != 0)
                pixels.clear();
        }
        return pixels;
    };
    const std::vector<uint16_t> samples = RawSamplesOf(whole);
    const std::vector<uint8_t> preview = previewOf(whole);
    ASSERT_FALSE(samples.empty());
    ASSERT_FALSE(preview.empty());

    CTaskManagerMac tasks;
    CCamera* camera = fProxy.GetCamera();
    camera->SetTaskManager(&tasks);
    CWriterFullDiskFactory full("B.vxf");
    for (const size_t count : {size_t(3), size_t(2)}) {
        SCOPED_TRACE(count);
        const std::string out = fFolder + "/out" + std::to_string(count);
        fs::create_directories(out);
        CTaskContextImport context({}, CFileSpec(out.c_str()), nullptr, nullptr, nullptr, -1);
        context.fFilesToImport = int32_t(count);
        std::vector<CFileSpec> imported;
        const std::vector<CRawImageFile*> run(sources.begin(), sources.begin() + long(count));
        const int16_t result = fBrowser.ImportFiles(run, CFileSpec(out.c_str()), *fNames, nullptr, nullptr, nullptr,
                                                    true, nullptr, &imported, &context);
        EXPECT_EQ(result, -1);
        ASSERT_EQ(imported.size(), 1u);
        EXPECT_EQ(imported[0].GetPath(), out + "/A.vxf");
        EXPECT_TRUE(RawSamplesOf(out + "/A.vxf") == samples);
        EXPECT_TRUE(previewOf(out + "/A.vxf") == preview);
        // The previews went in first: the raw data ends the file.
        const std::unique_ptr<CRawTiffHeader> header = HeaderOf(out + "/A.vxf");
        ASSERT_NE(header, nullptr);
        uint32_t rawOffset = 0, rawLength = 0;
        int32_t previewOffset = 0;
        ASSERT_TRUE(CRawImageFileData::GetRawDataLocation(header.get(), rawOffset, &rawLength));
        ASSERT_TRUE(header->GetIntegerTag(kIfd0, kStripOffsets, previewOffset));
        EXPECT_GT(rawOffset, uint32_t(previewOffset));
        EXPECT_EQ(uint64_t(rawOffset) + rawLength, fs::file_size(out + "/A.vxf"));
        EXPECT_EQ(context.fFilesToImport.load(), int32_t(count) - 2);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(out))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"A.vxf"});
        EXPECT_TRUE(fBrowser.OwnJobFile(out + "/A.vxf"));
        for (const char* name : {"A.vxf", "B.vxf", "C.vxf"}) {
            EXPECT_FALSE(fBrowser.IsFileBeingWritten(CFileSpec((out + "/" + name).c_str()))) << name;
            if (std::string(name) != "A.vxf")
                EXPECT_FALSE(fBrowser.OwnJobFile(out + "/" + name)) << name;
        }
    }
    camera->SetTaskManager(nullptr);
}

// Two imports of one capture at once: the second reaches the name while the first still writes
// under its temporary, so both plan "A.vxf". The one that finishes second finds its capture there,
// counts it imported and removes its own copy; another capture of that name still takes "A_1".
// The writes of one job overlap the same way, so one job of two copies shows it. A later job
// finds each capture under the name it took and counts that file, untouched, as its import (in
// the order of its sources, a new capture between them), with no numbered copy.
TEST_F(ImportFiles, TheSecondImportOfACaptureFindsItImported)
{
    for (const char* folder : {"x", "y", "z", "w"})
        fs::create_directories(Card(folder));
    WriteBytes(Card("x/A.KVW"), Capture(1));
    WriteBytes(Card("y/A.KVW"), Capture(1));
    WriteBytes(Card("z/A.KVW"), Capture(2));
    WriteBytes(Card("w/B.KVW"), Capture(3));
    std::vector<std::unique_ptr<CRawImageFile>> documents;
    const auto sourcesOf = [&](std::initializer_list<const char*> names) {
        std::vector<CRawImageFile*> sources;
        for (const char* name : names) {
            documents.push_back(Open(Card(name)));
            sources.push_back(documents.back().get());
        }
        return sources;
    };
    const auto pathsOf = [](const std::vector<CFileSpec>& files) {
        std::vector<std::string> paths;
        for (const CFileSpec& file : files)
            paths.push_back(file.GetPath());
        return paths;
    };
    const auto left = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(fFolder + "/out"))
            names.insert(entry.path().filename().string());
        return names;
    };
    const std::vector<CRawImageFile*> sources = sourcesOf({"x/A.KVW", "y/A.KVW", "z/A.KVW"});
    const std::vector<CRawImageFile*> later = sourcesOf({"z/A.KVW", "w/B.KVW", "y/A.KVW"});
    CTaskManagerMac tasks;
    CCamera* camera = fProxy.GetCamera();
    camera->SetTaskManager(&tasks);
    std::vector<CFileSpec> imported, importedLater;
    CTaskContextImport context({}, CFileSpec((fFolder + "/out").c_str()), nullptr, nullptr, nullptr, -1);
    EXPECT_EQ(fBrowser.ImportFiles(sources, CFileSpec((fFolder + "/out").c_str()), *fNames, nullptr, nullptr, nullptr, true,
                                   nullptr, &imported, &context),
              0);
    const auto firstA = fs::last_write_time(Out("A.vxf")), firstA1 = fs::last_write_time(Out("A_1.vxf"));
    EXPECT_EQ(fBrowser.ImportFiles(later, CFileSpec((fFolder + "/out").c_str()), *fNames, nullptr, nullptr, nullptr, true,
                                   nullptr, &importedLater, &context),
              0);
    camera->SetTaskManager(nullptr);
    EXPECT_EQ(pathsOf(imported), (std::vector<std::string>{Out("A.vxf"), Out("A.vxf"), Out("A_1.vxf")}));
    EXPECT_EQ(pathsOf(importedLater), (std::vector<std::string>{Out("A_1.vxf"), Out("B.vxf"), Out("A.vxf")}));
    EXPECT_EQ(left(), (std::set<std::string>{"A.vxf", "A_1.vxf", "B.vxf"}));
    EXPECT_EQ(fs::last_write_time(Out("A.vxf")), firstA);
    EXPECT_EQ(fs::last_write_time(Out("A_1.vxf")), firstA1);
    EXPECT_EQ(fBrowser.GetImageIDOfFile(CFileSpec(Out("A.vxf").c_str())), sources[0]->GetImageUniqueID());
    EXPECT_EQ(fBrowser.GetImageIDOfFile(CFileSpec(Out("A_1.vxf").c_str())), sources[2]->GetImageUniqueID());
    EXPECT_NE(sources[0]->GetImageUniqueID(), sources[2]->GetImageUniqueID());
}

// The imported file: the setting attached (name with the user, lens values of a capture without
// a manual lens, the user crop of a capture that has one) and the capture's date in its own
// metadata while the caller's record stays as it was.
TEST_F(ImportFiles, TheImportedFileCarriesItsSettingAndMetadata)
{
    WriteBytes(Card("A.KVW"), Capture(1));
    auto source = Open(Card("A.KVW"));
    CHistoryEntry given(0, "", "", new CImageCorrection, new CImageDescription);
    given.SetUserName("Ann");
    // Dust points of this back: one inside the frame, one beyond it.
    CDustPoint inside, outside;
    inside.X = 100, inside.Y = 80, inside.Radius = 5;
    outside.X = 5000, outside.Y = 80, outside.Radius = 5;
    given.GetImageCorrection()->GetDustPoints() = {inside, outside};
    CXMPData caller;
    std::vector<CFileSpec> imported;
    ASSERT_EQ(fBrowser.ImportFile(source.get(), nullptr, CFileSpec(Out("A.vxf").c_str()), &imported, &given, &caller,
                                  nullptr, nullptr, true),
              0);
    EXPECT_EQ(caller.GetProperty(kXMPDateCreated), "");
    CRawImageFile document(CFileSpec(Out("A.vxf").c_str()), false, 0);
    ASSERT_FALSE(document.IsOpenFailed());
    ASSERT_EQ(document.GetSettingCount(), 1);
    const CImageSetting* setting = document.GetSetting(0);
    EXPECT_EQ(setting->GetName(), "Imported (Ann)");
    EXPECT_EQ(setting->GetImageCorrection()->GetVLensType(), -1);
    EXPECT_EQ(setting->GetImageCorrection()->GetLensAperture(), -1);
    EXPECT_EQ(setting->GetImageDescription()->HasNoRelativeCrop(), !source->IsUserCropSet());
    ASSERT_EQ(setting->GetImageCorrection()->GetDustPoints().size(), 1u);
    EXPECT_EQ(setting->GetImageCorrection()->GetDustPoints()[0].X, 100);
    CDateTime taken;
    ASSERT_TRUE(source->ReadDateTimeTag(taken));
    taken.SetGMTOffset(CDateTime::kUnknownGMTOffset);
    ASSERT_TRUE(document.ReadXMPData());
    ASSERT_NE(document.GetXMPData(), nullptr);
    EXPECT_EQ(document.GetXMPData()->GetProperty(kXMPDateCreated), taken.GetDateTimeString(false, false));

    // Dust points of another back's serial number are all dropped.
    given.GetImageCorrection()->SetDustSerialNumber("another back");
    ASSERT_EQ(fBrowser.ImportFile(source.get(), nullptr, CFileSpec(Out("A2.vxf").c_str()), nullptr, &given, nullptr,
                                  nullptr, nullptr, true),
              0);
    CRawImageFile second(CFileSpec(Out("A2.vxf").c_str()), false, 0);
    ASSERT_EQ(second.GetSettingCount(), 1);
    EXPECT_TRUE(second.GetSetting(0)->GetImageCorrection()->GetDustPoints().empty());
}

// The flow's metadata template with a date the capture's own replaces.
class CTemplateFlow : public CCaptureFlow {
public:
    using CCaptureFlow::CCaptureFlow;
    std::unique_ptr<CXMPData> GetMetadataTemplate(bool) override
    {
        auto xmp = std::make_unique<CXMPData>();
        xmp->SetProperty(kXMPCreator, "Ann Field");
        xmp->SetProperty(kXMPRights, "(c) 2026 Ann Field");
        xmp->SetProperty(kXMPTitle, "Harbour series");
        xmp->SetProperty(kXMPDateCreated, "2001-01-01T00:00:00");
        ++fAsked;
        return xmp;
    }
    int32_t fAsked = 0;
};

// Without metadata of the caller an import writes the flow's template, dated as the capture, into
// the VXF's XMP packet beside the collected values; the IPTC datasets the capture carried stay.
// Both read back by exiftool.
TEST_F(ImportFiles, TheTemplateAndTheCapturesIptcReachTheVxf)
{
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    std::string why;
    const std::vector<uint8_t> bytes =
        GeneratedCaptureWithIptc(3, {{120, "Boats at dawn"}, {90, "Kirkwall"}, {25, "harbour"}}, why);
    ASSERT_FALSE(bytes.empty()) << why;
    WriteBytes(Card("A.KVW"), bytes);
    auto source = Open(Card("A.KVW"));
    CTemplateFlow flow(nullptr, nullptr, &fBrowser);
    fBrowser.SetCaptureFlow(&flow);
    CHistoryEntry given(0, "", "", new CImageCorrection, new CImageDescription);
    const int16_t result = fBrowser.ImportFile(source.get(), nullptr, CFileSpec(Out("A.vxf").c_str()), nullptr, &given,
                                               nullptr, nullptr, nullptr, true);
    fBrowser.SetCaptureFlow(nullptr);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(flow.fAsked, 1);

    const std::map<std::string, std::string> tags = ExiftoolTags(Out("A.vxf"));
    const auto tag = [&tags](const std::string& name) {
        const auto found = tags.find(name);
        return found == tags.end() ? std::string("(none)") : found->second;
    };
    EXPECT_EQ(tag("XMP-dc:Creator"), "Ann Field");
    EXPECT_EQ(tag("XMP-dc:Rights"), "(c) 2026 Ann Field");
    EXPECT_EQ(tag("XMP-dc:Title"), "Harbour series");
    // The generator's capture was taken on 2026-05-14 at 10:30.
    EXPECT_EQ(tag("XMP-photoshop:DateCreated").substr(0, 19), "2026:05:14 10:30:00");
    // Values the import collected from the capture sit in the same packet.
    EXPECT_NE(tag("XMP-tiff:Make"), "(none)");
    // The capture's own datasets.
    EXPECT_EQ(tag("IPTC:Caption-Abstract"), "Boats at dawn");
    EXPECT_EQ(tag("IPTC:City"), "Kirkwall");
    EXPECT_EQ(tag("IPTC:Keywords"), "harbour");
    std::string all;
    for (const auto& [name, value] : tags)
        if (name.starts_with("XMP") || name.starts_with("IPTC"))
            all += name + " = " + value + "\n";
    RecordProperty("tags", all);
    if (HasFailure())
        ADD_FAILURE() << all;
}

// Results with raw codes off: each code's alert (or the scripted message for a code without
// one) and the result 1; a result 2 is asked about once per run and the second button accepts.
TEST_F(ImportFiles, FailuresAreShownToTheUser)
{
    const struct { int32_t fCode; int32_t fAlert; } codes[] = {
        {-24, 14}, {-23, 13}, {-17, 8}, {-16, 7}, {-14, 11}, {-9, 6}, {-8, 5}, {-6, 4}, {-5, 3},
        {-4, 2}, {-3, 1}, {-2, 10}, {-1, 0}, {-7, -1}, {-20, -1}, {1, -1}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.fCode);
        fCatalogue.fAlerts.clear();
        EXPECT_NE(fBrowser.ReportConversionResult(c.fCode, nullptr, false), 0);
        ASSERT_EQ(fCatalogue.fAlerts.size(), 1u);
        EXPECT_EQ(fCatalogue.fAlerts[0], c.fAlert < 0 ? "Import failed: " + std::to_string(c.fCode)
                                                      : "error " + std::to_string(c.fAlert));
        // With raw codes the code itself, and nothing is shown.
        EXPECT_EQ(fBrowser.ReportConversionResult(c.fCode, nullptr, true), c.fCode);
        EXPECT_EQ(fCatalogue.fAlerts.size(), 1u);
    }
    CUserInterfaceHeadless userInterface(true);
    gUserInterface = &userInterface;
    userInterface.AddAnswer(false);     // the second button: accept
    bool askedOnce = false;
    EXPECT_EQ(fBrowser.ReportConversionResult(2, &askedOnce, false), 0);
    EXPECT_EQ(fBrowser.ReportConversionResult(2, &askedOnce, false), 0);
    EXPECT_EQ(fCatalogue.fQuestions, std::vector<std::string>{"error 9"});
    bool refused = false;
    userInterface.AddAnswer(true);      // the first button: the file fails
    EXPECT_EQ(fBrowser.ReportConversionResult(2, &refused, false), 2);
    EXPECT_FALSE(refused);
    EXPECT_EQ(fBrowser.ReportConversionResult(2, nullptr, false), 2);

    // A placeholder destination reports the failure too, and a failed file is 1 to the caller.
    std::vector<uint8_t> cut = Capture(4);
    cut.resize(cut.size() / 2);
    WriteBytes(Card("D.KVW"), cut);
    auto source = Open(Card("D.KVW"));
    fCatalogue.fAlerts.clear();
    EXPECT_EQ(fBrowser.ImportFile(source.get(), nullptr, CFileSpec("*temp*"), nullptr, nullptr, nullptr, nullptr,
                                  nullptr, false),
              1);
    EXPECT_EQ(fCatalogue.fAlerts, std::vector<std::string>{"error 0"});
    EXPECT_EQ(fBrowser.ImportFile(source.get(), nullptr, CFileSpec(Out("D.vxf").c_str()), nullptr, nullptr, nullptr,
                                  nullptr, nullptr, false),
              1);
    EXPECT_FALSE(fs::exists(Out("D.vxf")));
}

// The import server: results and texts, the files of a run, the browser model told, and the
// files revealed.
TEST_F(ImportFiles, TheImportServerEndsEachJobWithItsResult)
{
    EXPECT_EQ(CTaskServerImport::ResultText(-14), "Missing calibration data");
    EXPECT_EQ(CTaskServerImport::ResultText(-2), "Cancelled");
    for (const int32_t code : {-17, -3, -1})
        EXPECT_EQ(CTaskServerImport::ResultText(code), "Failed") << code;
    EXPECT_EQ(CTaskServerImport::ResultText(2), "");
    EXPECT_EQ(CTaskServerImport::ResultText(0), "");

    WriteBytes(Card("A.KVW"), Capture(1));
    WriteBytes(Card("B.KVW"), Capture(2));
    Touch(Card("notes.txt"), "no image");
    auto tasks = std::make_unique<CTaskManagerMac>();
    CRevealingFlow flow(tasks.get(), nullptr, &fBrowser);
    fBrowser.SetCaptureFlow(&flow);
    ASSERT_NE(tasks->AddTask(new CTaskServerImport(&fBrowser)), 0);
    const std::string out = fFolder + "/out";
    const auto run = [&](const std::vector<std::string>& sources) {
        std::vector<CFileSpec> files;
        for (const std::string& name : sources)
            files.emplace_back(Card(name).c_str());
        auto names = std::make_unique<CExportNameHandler>();
        names->fPattern = {"Full Raw Name"};
        auto* context = new CTaskContextImport(files, CFileSpec(out.c_str()), std::move(names),
                                               std::make_unique<CHistoryEntry>(), nullptr, 9);
        const int32_t id = tasks->AddJob(context, "Import", false);
        EXPECT_NE(id, 0);
        while (tasks->CountActiveJobs(kServerKindImport) > 0)
            tasks->WaitForKind(kServerKindImport);
        return tasks->FindTask(id);
    };

    // No sources: done, and the browser model hears of an empty import.
    CTask* empty = run({});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetState(), kTaskDone);
    EXPECT_EQ(empty->GetStatusText(), "");
    EXPECT_EQ(fBrowser.fFinished, 1);
    EXPECT_TRUE(fBrowser.fFinishedFiles.empty());
    EXPECT_EQ(fBrowser.fFinishedKey, 9);

    // A source that is neither a raw file nor an image ends the job before anything is imported.
    CTask* neither = run({"A.KVW", "notes.txt"});
    ASSERT_NE(neither, nullptr);
    EXPECT_EQ(neither->GetState(), kTaskFailed);
    EXPECT_EQ(int16_t(neither->GetResult()), -17);
    // Its text is the job's own reason, not the bare "Failed".
    EXPECT_NE(neither->GetStatusText().find("notes.txt is no JPEG, TIFF, PNG or raw file"), std::string::npos)
        << neither->GetStatusText();
    EXPECT_FALSE(fs::exists(Out("A.vxf")));
    EXPECT_EQ(fBrowser.fFinished, 1);

    // A capture cut short: the reading's own refusal.
    std::vector<uint8_t> cut = Capture(3);
    cut.resize(1000);
    WriteBytes(Card("CUT.KVW"), cut);
    CTask* damaged = run({"CUT.KVW"});
    ASSERT_NE(damaged, nullptr);
    EXPECT_EQ(damaged->GetState(), kTaskFailed);
    EXPECT_NE(damaged->GetStatusText(), "Failed");
    EXPECT_NE(damaged->GetStatusText().find("the IFD at 8 is refused at BitsPerSample"), std::string::npos)
        << damaged->GetStatusText();
    EXPECT_EQ(fBrowser.fFinished, 1);

    // Two captures into the folder on show: both written, only the last one added, both out of
    // the own-job list.
    fBrowser.ShowFolder(out);
    CTask* two = run({"A.KVW", "B.KVW"});
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->GetState(), kTaskDone);
    EXPECT_EQ(fBrowser.fFinished, 2);
    ASSERT_EQ(fBrowser.fFinishedFiles.size(), 2u);
    EXPECT_EQ(fBrowser.fFinishedFiles[1].GetPath(), Out("B.vxf"));
    EXPECT_EQ(fBrowser.FindFile(CFileSpec(Out("A.vxf").c_str()), true), nullptr);
    EXPECT_NE(fBrowser.FindFile(CFileSpec(Out("B.vxf").c_str()), true), nullptr);
    EXPECT_EQ(fBrowser.fThumbnails, std::vector<std::string>{Out("B.vxf")});
    EXPECT_FALSE(fBrowser.OwnJobFile(Out("A.vxf")));
    EXPECT_FALSE(fBrowser.OwnJobFile(Out("B.vxf")));

    // Code 1 does nothing; code 2 reveals the files of done jobs only.
    two->GetServer()->JobsReported({two, neither}, 1);
    EXPECT_TRUE(flow.fRevealed.empty());
    two->GetServer()->JobsReported({two, neither}, 2);
    EXPECT_EQ(flow.fRevealed, (std::vector<std::string>{Out("A.vxf"), Out("B.vxf")}));
    tasks.reset();
    fBrowser.SetCaptureFlow(nullptr);
}

// Renaming keeps the extension when none is given; a name that is taken is refused and said.
TEST_F(ImportFiles, RenamingKeepsTheExtensionAndRefusesATakenName)
{
    Touch(Out("B.vxf"), "b");
    Touch(Out("D.vxf"), "d");
    CRawImageFile document(CFileSpec(Out("B.vxf").c_str()), true, 0);
    std::string name = "C";
    EXPECT_EQ(fBrowser.RenameFile(&document, name, true), 0);
    EXPECT_EQ(name, "C.vxf");
    EXPECT_EQ(document.GetPath(), Out("C.vxf"));
    EXPECT_TRUE(fs::exists(Out("C.vxf")));
    EXPECT_FALSE(fs::exists(Out("B.vxf")));
    name = "D";
    EXPECT_EQ(fBrowser.RenameFile(&document, name, true), -48);
    EXPECT_EQ(fCatalogue.fAlerts, std::vector<std::string>{"C.vxf -> D.vxf exists"});
    EXPECT_EQ(document.GetPath(), Out("C.vxf"));
    std::ifstream kept(Out("D.vxf"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "d");
}

// A foreign image is copied under the new base with its own extension and its setting goes to
// the copy's sidecar; in its own folder under its own name it is imported where it stands.
TEST_F(ImportFiles, AForeignImageIsCopiedWithItsSidecar)
{
    const sCommandResult made = RunCommand(std::string(kSystemPython) +
                                           " -c \"from PIL import Image; Image.new('RGB', (24, 16), (200, 40, 10))"
                                           ".save('" + Card("IMG.JPG") + "', 'JPEG')\"");
    ASSERT_EQ(made.fStatus, 0) << made.fOutput;
    std::unique_ptr<CRawImageFile> image(fBrowser.CreateForeignImageFile(CFileSpec(Card("IMG.JPG").c_str()), 1));
    ASSERT_NE(image, nullptr);
    std::vector<CFileSpec> imported;
    ASSERT_EQ(fBrowser.ImportFile(image.get(), nullptr, CFileSpec(Out("X.JPG").c_str()), &imported, nullptr, nullptr,
                                  nullptr, nullptr, true),
              0);
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0].GetPath(), Out("X.JPG"));
    EXPECT_EQ(fs::file_size(Out("X.JPG")), fs::file_size(Card("IMG.JPG")));
    EXPECT_TRUE(fs::exists(Out("X.JPG.zevs")));
    EXPECT_FALSE(fs::exists(Card("IMG.JPG.zevs")));

    ASSERT_EQ(fBrowser.ImportFile(image.get(), nullptr, CFileSpec(Card("IMG.JPG").c_str()), nullptr, nullptr, nullptr,
                                  nullptr, nullptr, true),
              0);
    EXPECT_TRUE(fs::exists(Card("IMG.JPG.zevs")));
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(Card("").substr(0, Card("").size() - 1)))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);   // the image and its sidecar, no copy
}
