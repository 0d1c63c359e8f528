// The image-file reader: folders read on its thread and merged by the browser model on the main
// thread, and previews read into the 8-bit preview cache.
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MiniVxf.h"
#include "MemoryFileStream.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlow.h"
#include "UImageCache.h"
#include "UPreferences.h"
#include "URawFolderInfo.h"
#include "URawImageFile.h"
#include "USensorArea.h"
#include "UStitchInterface.h"
#include "URawImageFileController.h"
#include "UResultCodes.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServerImageFileReader.h"
#include "UX12Transfer.h"
#include "UX12_ImageDirectory.h"
#include "UThumbnailHandlerMacNG.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;

std::vector<uint8_t> SmallCardCapture();
using namespace std::chrono_literals;

namespace {

// The platform browser model with the folder set by the test and a hook in the reader's date
// question, which the reader asks once for every file it looks at.
class CReaderBrowser : public CThumbnailHandlerMacNG {
public:
    void SetFolder(const std::string& path) { fCurrentFolder = CFileSpec(path.c_str()); }
    const std::vector<CRawImageFile*>& All() const { return fAllFiles; }
    int32_t GetFileDates(const CFileSpec& spec, CDateTime& creation, CDateTime& modification) override
    {
        const int32_t asked = ++fDatesAsked;
        if (fHook)
            fHook(asked);
        return CThumbnailHandlerMacNG::GetFileDates(spec, creation, modification);
    }
    CRawImageFile* Find(const std::string& path) { return FindFile(CFileSpec(path.c_str()), true); }
    void SetFolderInfo(CRawFolderInfo* info)
    {
        delete fFolderInfo;
        fFolderInfo = info;
    }
    void SetSourceBrowser(CThumbnailHandler* source) { fSourceBrowser = source; }
    void SetLinkedBrowser(CThumbnailHandler* linked) { fLinkedBrowser = linked; }
    int32_t AutoExport(const std::vector<CFileSpec>& files) override
    {
        for (const CFileSpec& file : files)
            fExported.push_back(file.GetPath().substr(file.GetPath().rfind('/') + 1));
        return 0;
    }

    std::atomic<int32_t> fDatesAsked{0};
    std::function<void(int32_t)> fHook;
    std::vector<std::string> fExported;
    std::vector<std::string> fInvalidated;
    void InvalidateThumbnail(const CFileSpec& spec) override { fInvalidated.push_back(spec.GetPath()); }
};

// One browser model, its flow, a task manager with the reader, and the fixture folder.
struct sReaderSetup {
    sReaderSetup() : fFlow(&fManager, nullptr, &fBrowser)
    {
        fBrowser.SetCaptureFlow(&fFlow);
        fReader = new CTaskServerImageFileReader;
        fManager.AddTask(fReader);
        fBrowser.SetFolder(fFolder.Path());
    }
    // Polls until the job has ended and its completion has run.
    CTask* Finish(int32_t id)
    {
        for (int i = 0; i < 20000; ++i) {
            fManager.Poll();
            CTask* job = fManager.FindTask(id);
            if (!job || job->GetState() == kTaskDone || job->GetState() == kTaskFailed)
                return job;
            std::this_thread::sleep_for(1ms);
        }
        return nullptr;
    }
    // The last folder read the flow submitted.
    int32_t LastJob()
    {
        const std::vector<CTask*> jobs = fManager.GetJobsOfKind(kServerKindImageFileReader, false);
        return jobs.empty() ? 0 : jobs.back()->GetId();
    }
    CTask* ReadFolder()
    {
        fFlow.ReadDirectory(CFileSpec(fFolder.Path().c_str()), &fBrowser, nullptr);
        return Finish(LastJob());
    }
    // Writes the file and dates it an hour back, so that no read takes it for one being copied.
    void Write(const std::string& name, const std::vector<uint8_t>& bytes, int32_t hoursBack = 1)
    {
        std::ofstream(fFolder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                             std::streamsize(bytes.size()));
        Age(name, hoursBack);
    }
    void Age(const std::string& name, int32_t hoursBack)
    {
        fs::last_write_time(fFolder / name, fs::file_time_type::clock::now() - std::chrono::hours(hoursBack));
    }
    std::map<std::string, CRawImageFile*> Documents()
    {
        std::map<std::string, CRawImageFile*> documents;
        for (CRawImageFile* document : fBrowser.All())
            documents[document->GetFileName()] = document;
        return documents;
    }

    CInstalledStreamFactory fFactory;
    CFixtureFolder fFolder;
    CTaskManagerMac fManager;
    CReaderBrowser fBrowser;
    CCaptureFlow fFlow;
    CTaskServerImageFileReader* fReader = nullptr;
};

std::vector<uint8_t> Vxf(bool dated = true)
{
    sMiniVxf vxf;
    if (!dated)
        vxf.fExtraTags = [](CRawTiffHeader& header) { header.RemoveTag(kIfd0, kDateTime); };
    return vxf.Build();
}

// A small card capture (SmallCardCapture.cpp).
std::vector<uint8_t> Kvw()
{
    std::vector<uint8_t> bytes = SmallCardCapture();
    EXPECT_FALSE(bytes.empty());
    return bytes;
}

// A small JPEG and TIFF written by an independent library.
bool WriteImages(const std::string& folder)
{
    const std::string command = "/usr/bin/python3 -c \"from PIL import Image; i = Image.new('RGB', (40, 30), (200, 90, 20)); "
                                "i.save('" + folder + "/photo.jpg'); i.save('" + folder + "/scan.tif')\"";
    return std::system(command.c_str()) == 0;
}

}   // namespace

// A generated folder read twice and once more after files changed; every case shows in the
// documents the model holds after each merge.
TEST(ImageFileReaderFolder, DocumentsKeptReplacedAndLeftOut)
{
    CInstalledDebugManager<> log;
    sReaderSetup setup;
    setup.Write("a.vxf", Vxf());
    setup.Write("b.vxf", Vxf());
    setup.Write("undated.vxf", Vxf(false));
    setup.Write("card.kvw", Kvw());
    setup.Write("notes.txt", {'h', 'i', '\n'});
    setup.Write(".hidden.vxf", Vxf());
    fs::create_directory(setup.fFolder / "sub");
    setup.Write("sub/inner.vxf", Vxf());
    ASSERT_TRUE(WriteImages(setup.fFolder.Path()));
    setup.Age("photo.jpg", 1);
    setup.Age("scan.tif", 1);

    CTask* job = setup.ReadFolder();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskDone);
    std::map<std::string, CRawImageFile*> first = setup.Documents();
    std::vector<std::string> names;
    for (const auto& [name, document] : first)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.vxf", "b.vxf", "card.kvw", "photo.jpg", "scan.tif", "undated.vxf"}));
    for (const char* raw : {"a.vxf", "b.vxf", "undated.vxf"})
        EXPECT_EQ(first[raw]->GetKind(), kRawDocumentFile) << raw;
    EXPECT_EQ(first["card.kvw"]->GetKind(), kRawDocumentCapture);
    for (const char* foreign : {"photo.jpg", "scan.tif"})
        EXPECT_EQ(first[foreign]->GetKind(), 4) << foreign;
    // A capture without a date takes its file's creation date, without GMT offset.
    CDateTime captured, fileDate, creation, modification;
    first["undated.vxf"]->GetCaptureDateTime(captured);
    ASSERT_EQ(setup.fBrowser.CThumbnailHandlerMacNG::GetFileDates(
                  CFileSpec((setup.fFolder / "undated.vxf").c_str()), creation, modification), 0);
    creation.SetGMTOffset(0);
    EXPECT_NE(captured.GetYear(), 0);
    EXPECT_TRUE(captured == creation);
    first["b.vxf"]->GetFileDateTime(fileDate);
    EXPECT_TRUE(fileDate == modification);

    // Read again: every document keeps its object; only the present flags are set again.
    first["b.vxf"]->SetSelected(true);
    first["a.vxf"]->SetPresent(false);
    ASSERT_NE(setup.ReadFolder(), nullptr);
    EXPECT_EQ(setup.Documents(), first);
    EXPECT_TRUE(first["a.vxf"]->IsPresent());

    // A touched file gets a new document with the old one's selection; a file a job of the
    // system is writing is neither opened nor present, so its document goes.
    setup.Age("b.vxf", 3);
    setup.fBrowser.AddFileBeingWritten(CFileSpec((setup.fFolder / "a.vxf").c_str()));
    const int32_t asked = setup.fBrowser.fDatesAsked.load();
    ASSERT_NE(setup.ReadFolder(), nullptr);
    EXPECT_EQ(setup.fBrowser.fDatesAsked.load() - asked, 6);   // every listed file but a.vxf
    std::map<std::string, CRawImageFile*> third = setup.Documents();
    EXPECT_EQ(third.count("a.vxf"), 0u);
    ASSERT_EQ(third.count("b.vxf"), 1u);
    EXPECT_NE(third["b.vxf"], first["b.vxf"]);
    EXPECT_TRUE(third["b.vxf"]->IsSelected());
    EXPECT_EQ(third["scan.tif"], first["scan.tif"]);
}

// Cancelled after the third file: the fourth and fifth are still looked at, the cancel is seen
// after the fifth, and no document of the read survives (the sanitizer sees every one go).
TEST(ImageFileReaderFolder, CancelSeenAfterTheFifthFile)
{
    CInstalledDebugManager<> log;
    sReaderSetup setup;
    for (int i = 0; i < 8; ++i)
        setup.Write("f" + std::to_string(i) + ".vxf", Vxf());
    std::mutex mutex;
    std::condition_variable changed;
    bool atThird = false, cancelled = false;
    setup.fBrowser.fHook = [&](int32_t asked) {
        if (asked != 3)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        atThird = true;
        changed.notify_all();
        changed.wait(lock, [&] { return cancelled; });
    };
    setup.fFlow.ReadDirectory(CFileSpec(setup.fFolder.Path().c_str()), &setup.fBrowser, nullptr);
    const int32_t id = setup.LastJob();
    setup.fManager.Poll();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return atThird; }));
        EXPECT_EQ(setup.fManager.CancelTask(id, false), 0);
        cancelled = true;
        changed.notify_all();
    }
    CTask* job = setup.Finish(id);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskFailed);
    EXPECT_EQ(int16_t(job->GetResult()), 3);
    EXPECT_EQ(setup.fBrowser.fDatesAsked.load(), 5);
    EXPECT_TRUE(setup.fBrowser.All().empty());
}

// A read that ends after the model moved to another folder merges nothing; its documents go
// with the job.
TEST(ImageFileReaderFolder, AReadOfAFolderLeftMergesNothing)
{
    CInstalledDebugManager<> log;
    sReaderSetup setup;
    setup.Write("a.vxf", Vxf());
    setup.Write("b.vxf", Vxf());
    setup.fFlow.ReadDirectory(CFileSpec(setup.fFolder.Path().c_str()), &setup.fBrowser, nullptr);
    const int32_t id = setup.LastJob();
    setup.fBrowser.SetFolder("/elsewhere");
    CTask* job = setup.Finish(id);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskDone);
    EXPECT_TRUE(setup.fBrowser.All().empty());

    // Back in the folder: a document that joins while the read runs (an import's last file, say)
    // stays when the read finds its file as it is.
    setup.fBrowser.SetFolder(setup.fFolder.Path());
    setup.fFlow.ReadDirectory(CFileSpec(setup.fFolder.Path().c_str()), &setup.fBrowser, nullptr);
    const int32_t second = setup.LastJob();
    const CFileSpec a((setup.fFolder / "a.vxf").c_str());
    auto* joined = new CRawImageFile(a, false, 0);
    CDateTime creation, modification;
    ASSERT_EQ(setup.fBrowser.CThumbnailHandlerMacNG::GetFileDates(a, creation, modification), 0);
    joined->SetFileDateTime(modification);
    setup.fBrowser.AddFile(joined);
    ASSERT_NE(setup.Finish(second), nullptr);
    ASSERT_EQ(setup.fBrowser.All().size(), 2u);
    EXPECT_EQ(setup.fBrowser.Find(setup.fFolder / "a.vxf"), joined);
}

// The stored listing answers for a read in progress: the same files with the same dates, until
// a file is added, removed or touched. The razar collection lists nothing and keeps it.
TEST(ImageFileReaderFolder, ListingCurrentWhileTheFolderIsUnchanged)
{
    CInstalledDebugManager<> log;
    sReaderSetup setup;
    setup.Write("a.vxf", Vxf());
    setup.Write("b.vxf", Vxf());
    EXPECT_FALSE(setup.fReader->IsListingCurrent());

    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false;
    setup.fBrowser.fHook = [&](int32_t asked) {
        if (asked != 1)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    setup.fFlow.ReadDirectory(CFileSpec(setup.fFolder.Path().c_str()), &setup.fBrowser, nullptr);
    const int32_t id = setup.LastJob();
    setup.fManager.Poll();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
    }
    EXPECT_TRUE(setup.fReader->IsListingCurrent());
    setup.Write("c.vxf", Vxf());
    EXPECT_FALSE(setup.fReader->IsListingCurrent());
    fs::remove(setup.fFolder / "c.vxf");
    EXPECT_TRUE(setup.fReader->IsListingCurrent());
    setup.Age("a.vxf", 2);
    EXPECT_FALSE(setup.fReader->IsListingCurrent());
    setup.Age("a.vxf", 1);
    EXPECT_TRUE(setup.fReader->IsListingCurrent());
    fs::rename(setup.fFolder / "b.vxf", setup.fFolder / "b.moved");
    EXPECT_FALSE(setup.fReader->IsListingCurrent());
    fs::rename(setup.fFolder / "b.moved", setup.fFolder / "b.vxf");
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_NE(setup.Finish(id), nullptr);
    setup.fBrowser.fHook = nullptr;
    EXPECT_FALSE(setup.fReader->IsListingCurrent());     // no read is in progress

    // The razar collection reads the given files and leaves the folder's listing as it was.
    setup.fBrowser.SetFolder(CCaptureFlow::kRazarCollectionPath);
    auto* context = new CTaskContextImageFileReader(
        &setup.fBrowser, nullptr, 0, CFileSpec(CCaptureFlow::kRazarCollectionPath),
        std::make_unique<std::vector<CFileSpec>>(1, CFileSpec((setup.fFolder / "b.vxf").c_str())));
    setup.fBrowser.fHook = [&](int32_t) { EXPECT_TRUE(setup.fReader->IsListingCurrent()); };
    CTask* razar = setup.Finish(setup.fFlow.SubmitJob(context, "Read directory", 0, false));
    ASSERT_NE(razar, nullptr);
    EXPECT_EQ(razar->GetState(), kTaskDone);
    ASSERT_EQ(setup.fBrowser.All().size(), 1u);
    EXPECT_EQ(setup.fBrowser.All()[0]->GetFileName(), "b.vxf");
}

// A file written a moment ago is waited for once; the next read does not wait for it again.
TEST(ImageFileReaderFolder, AFileBeingCopiedIsWaitedForOnce)
{
    CInstalledDebugManager<> log;
    sReaderSetup setup;
    setup.Write("copying.vxf", Vxf(), 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_NE(setup.ReadFolder(), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_EQ(setup.fReader->GetFilesBeingCopied().size(), 1u);
    EXPECT_EQ(setup.fBrowser.All().size(), 1u);
    setup.Write("copying.vxf", Vxf(), 0);             // changed again: a new document is made
    start = std::chrono::steady_clock::now();
    ASSERT_NE(setup.ReadFolder(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(setup.fBrowser.All().size(), 1u);
}

// A preview read fills the 8-bit preview cache with what the document reads; a cached path is
// not read again; a stored size past the maximum is refused before anything is allocated.
TEST(ImageFileReaderPreview, FillsTheCacheOnceAndRefusesHugeSizes)
{
    CInstalledDebugManager<> log;
    sReaderSetup setup;
    setup.Write("a.vxf", Vxf());
    const std::string path = setup.fFolder / "a.vxf";
    CImageCacheTemplate<unsigned char> cache("8 bit Preview", nullptr, 3, 0);
    const auto read = [&](const std::string& file) {
        auto* context = new CTaskContextImageFileReader(&setup.fBrowser, nullptr, 2, CFileSpec(file.c_str()), nullptr);
        context->fPreviewCache = &cache;
        return setup.Finish(setup.fFlow.SubmitJob(context, "Read preview", 0, false));
    };
    CTask* job = read(path);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskDone);
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t width = 0, height = 0;
    ASSERT_EQ(document.ReadPreview(nullptr, width, height), 0);
    std::vector<uint8_t> expected(size_t(width) * size_t(height) * 3);
    ASSERT_EQ(document.ReadPreview(expected.data(), width, height), 0);
    uint32_t cachedWidth = 0, cachedHeight = 0;
    std::vector<uint8_t> cached(expected.size());
    ASSERT_EQ(cache.GetItem(path, &cachedWidth, &cachedHeight, cached.data(), nullptr), 0);
    EXPECT_EQ(int32_t(cachedWidth), width);
    EXPECT_EQ(int32_t(cachedHeight), height);
    EXPECT_EQ(cached, expected);

    // Cached: the file is not read again (it is gone, and the read still succeeds).
    fs::remove(path);
    job = read(path);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskDone);

    // A preview that says it is 60000 x 60000 pixels is refused, with a failure.
    sMiniVxf huge;
    huge.fExtraTags = [](CRawTiffHeader& header) {
        header.SetIntegerTag(kIfd0, kImageWidth, 60000, eTiffLong);
        header.SetIntegerTag(kIfd0, kImageLength, 60000, eTiffLong);
    };
    setup.Write("huge.vxf", huge.Build());
    job = read(setup.fFolder / "huge.vxf");
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskFailed);
    EXPECT_FALSE(cache.Contains(setup.fFolder / "huge.vxf"));
}

namespace {
// 200 raw documents without files, shown by a model whose reads are queued and never run.
struct sReadAheadSetup {
    sReadAheadSetup() : fController(nullptr), fFlow(&fManager, nullptr, &fBrowser)
    {
        fBrowser.SetCaptureFlow(&fFlow);
        fBrowser.SetDocumentController(&fController);
        fManager.AddTask(new CTaskServerImageFileReader);
        for (int i = 0; i < 200; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/r/f%03d.vxf", i);
            fBrowser.AddFile(new CRawImageFile(CFileSpec(name), true, 0));
        }
    }
    // The positions of the files whose preview reads were queued since the last call.
    std::vector<int32_t> Queued()
    {
        std::vector<int32_t> positions;
        const std::vector<CTask*> jobs = fManager.GetJobsOfKind(kServerKindImageFileReader, false);
        for (size_t i = fSeen; i < jobs.size(); ++i) {
            const auto* context = dynamic_cast<const CTaskContextImageFileReader*>(jobs[i]->GetContext());
            positions.push_back(std::atoi(context->fFile.GetPath().c_str() + 4));
        }
        fSeen = jobs.size();
        return positions;
    }

    CTaskManagerMac fManager;
    CRawImageFileController fController;
    CReaderBrowser fBrowser;
    CCaptureFlow fFlow;
    size_t fSeen = 0;
};
}   // namespace

TEST(ImageFileReaderThumbnails, ReadAheadWindow)
{
    sReadAheadSetup setup;
    ASSERT_EQ(setup.fBrowser.GetFileCount(false), 200);
    EXPECT_EQ(setup.fBrowser.ReadNextThumbnails(4), 0);            // the view has not reported
    EXPECT_TRUE(setup.Queued().empty());

    setup.fBrowser.SetVisibleRange(10, 19);
    EXPECT_EQ(setup.fBrowser.ReadNextThumbnails(4), 0);
    EXPECT_EQ(setup.Queued(), (std::vector<int32_t>{20, 21, 22, 23}));
    for (int i = 0; i < 19; ++i)
        setup.fBrowser.ReadNextThumbnails(4);
    std::vector<int32_t> forward = setup.Queued();
    ASSERT_EQ(forward.size(), 76u);
    EXPECT_EQ(forward.back(), 99);
    setup.fBrowser.ReadNextThumbnails(4);
    EXPECT_EQ(setup.Queued(), (std::vector<int32_t>{9, 8, 7, 6}));
    // The same range again keeps the cursors.
    setup.fBrowser.SetVisibleRange(10, 19);
    setup.fBrowser.ReadNextThumbnails(4);
    EXPECT_EQ(setup.Queued(), (std::vector<int32_t>{5, 4, 3, 2}));
    setup.fBrowser.ReadNextThumbnails(4);
    EXPECT_EQ(setup.Queued(), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(setup.fBrowser.ReadNextThumbnails(4), kStatusNothingStarted);

    // A range 5 files before the end reaches the last file, then goes backward past what was read.
    setup.fBrowser.SetVisibleRange(185, 194);
    setup.fBrowser.ReadNextThumbnails(8);
    EXPECT_EQ(setup.Queued(), (std::vector<int32_t>{195, 196, 197, 198, 199, 184, 183, 182}));
}

TEST(ImageFileReaderThumbnails, OneReadPerDocumentAndNoneForOtherKinds)
{
    sReadAheadSetup setup;
    CRawImageFile* document = setup.fBrowser.GetFileAt(3, false, false);
    EXPECT_EQ(setup.fBrowser.ReadThumbnail(document, false), kStatusPreviewSubmitted);
    EXPECT_EQ(setup.fBrowser.ReadThumbnail(document, false), 0);
    EXPECT_EQ(setup.fBrowser.ReadThumbnailIfNeeded(document), kErrNotNow);
    EXPECT_EQ(setup.Queued(), (std::vector<int32_t>{3}));
    const auto* context = dynamic_cast<const CTaskContextImageFileReader*>(
        setup.fManager.GetJobsOfKind(kServerKindImageFileReader, false)[0]->GetContext());
    EXPECT_EQ(context->fOperation, 2);
    EXPECT_EQ(context->fPreviewCache, &setup.fController.GetPreviewCache());
    EXPECT_FALSE(context->fForeignFile);

    CRawImageFile dng(CFileSpec("/r/x.dng"), true, 1);
    EXPECT_EQ(setup.fBrowser.ReadThumbnail(&dng, false), kErrNoReadablePreview);
    EXPECT_TRUE(setup.fBrowser.IsThumbnailAvailable(&dng));
    EXPECT_FALSE(setup.fBrowser.IsThumbnailAvailable(document));
    EXPECT_TRUE(setup.Queued().empty());
    EXPECT_EQ(setup.fBrowser.ReadThumbnailAt(500, false), 0);
}

TEST(ImageFileReaderContents, FolderKinds)
{
    CReaderBrowser browser;
    const struct {
        const char* fPath;
        int32_t fKind;
    } cases[] = {
        {"", 0},
        {"/photos/", 0},
        {".*collection*/Razar Collection", 3},
        {".*collection*/Razar Collection2", 1},
        {".*device*/Back 1", 2},
        {".*device*", 2},
        {"/photos/2026", 1},
    };
    for (const auto& c : cases) {
        browser.SetFolder(c.fPath);
        EXPECT_EQ(browser.GetFolderKind(), c.fKind) << c.fPath;
    }
}

// Files that appear in a folder read again go to automatic export, but not one the system's
// jobs wrote (which then leaves their list) nor one replaced in the same scan; the list to
// select is selected once the contents are in; a preview read's completion clears the mark.
TEST(ImageFileReaderContents, MergeExportsNewFilesAndSelects)
{
    CInstalledDebugManager<> log;
    CPreferences preferences;
    CPreferences* saved = gPreferences;
    gPreferences = &preferences;
    {
        sReaderSetup setup;
        setup.Write("a.vxf", Vxf());
        setup.Write("b.vxf", Vxf());
        setup.fBrowser.ReadContentsFolder(nullptr);
        ASSERT_NE(setup.Finish(setup.LastJob()), nullptr);
        ASSERT_EQ(setup.fBrowser.GetFileCount(true), 2);

        preferences.SetAutoExport(true);
        setup.Write("fresh.vxf", Vxf());
        setup.Write("own.vxf", Vxf());
        setup.fBrowser.AddOwnJobFile(CFileSpec((setup.fFolder / "own.vxf").c_str()));
        setup.Age("b.vxf", 3);
        setup.fBrowser.ReadContentsFolder(
            std::make_unique<std::vector<CFileSpec>>(1, CFileSpec((setup.fFolder / "a.vxf").c_str())));
        ASSERT_NE(setup.Finish(setup.LastJob()), nullptr);
        EXPECT_EQ(setup.fBrowser.fExported, (std::vector<std::string>{"fresh.vxf"}));
        EXPECT_FALSE(setup.fBrowser.IsOwnJobFile(CFileSpec((setup.fFolder / "own.vxf").c_str())));
        EXPECT_EQ(setup.fBrowser.GetFileCount(true), 4);
        EXPECT_EQ(setup.fBrowser.CountSelected(), 1);
        EXPECT_TRUE(setup.fBrowser.Find(setup.fFolder / "a.vxf")->IsSelected());

        CRawImageFileController controller(nullptr);
        setup.fBrowser.SetDocumentController(&controller);
        CRawImageFile* document = setup.fBrowser.Find(setup.fFolder / "fresh.vxf");
        EXPECT_EQ(setup.fBrowser.ReadThumbnail(document, true), kStatusPreviewSubmitted);
        EXPECT_FALSE(*document->ThumbnailRequestedFlag());
        EXPECT_TRUE(setup.fBrowser.IsThumbnailAvailable(document));
        setup.fBrowser.SetDocumentController(nullptr);
    }
    gPreferences = saved;
}

namespace {
class CCurrentFileFlow : public CCaptureFlow {
public:
    using CCaptureFlow::CCaptureFlow;
    using CCaptureFlow::SetProgress;
    void SetCurrent(const CFileSpec& file) { fCurrentFileSpec = file; }
    void MakeCaches() { CreateCaches(); }
    void SetTileDocument(CRawImageFile* document) { fTileDocument = document; }
    void PreviewRawAvailable(const CFileSpec& file, int32_t value) override
    {
        fRawReports.push_back(file.GetPath().substr(file.GetPath().rfind('/') + 1) + " " + std::to_string(value));
    }
    std::vector<std::string> fRawReports;
};

void RecordEvent(int32_t event, const CFileSpec& spec, void*, void*, void* userData)
{
    static_cast<std::vector<std::string>*>(userData)->push_back(std::to_string(event) + " " + spec.GetPath());
}
}   // namespace

// The razar collection in the preferences: each file once; the flow's current file tells the
// listeners; a file removed while the collection is shown leaves the model.
TEST(ImageFileReaderContents, RazarCollectionChanges)
{
    CPreferences preferences;
    CPreferences* saved = gPreferences;
    gPreferences = &preferences;
    {
        CFixtureFolder folder;
        for (const char* name : {"current.vxf", "other.vxf"})
            std::ofstream(folder / name) << "x";
        const std::string c = folder.Path();
        CTaskManagerMac manager;
        CReaderBrowser browser;
        CCurrentFileFlow flow(&manager, nullptr, &browser);
        browser.SetCaptureFlow(&flow);
        CRawImageFileController controller(nullptr);
        browser.SetDocumentController(&controller);
        std::vector<std::string> events;
        controller.AddListener(&RecordEvent, &events);
        flow.SetCurrent(CFileSpec((c + "/current.vxf").c_str()));

        EXPECT_TRUE(browser.AddToRazarCollection(CFileSpec((c + "/other.vxf").c_str())));
        EXPECT_FALSE(browser.AddToRazarCollection(CFileSpec((c + "/other.vxf").c_str())));
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(browser.AddToRazarCollection(CFileSpec((c + "/current.vxf").c_str())));
        EXPECT_EQ(events, (std::vector<std::string>{"1 " + c + "/current.vxf"}));
        EXPECT_EQ(preferences.CountRazarSelection(), 2);
        EXPECT_TRUE(browser.IsInRazarCollection(CFileSpec((c + "/current.vxf").c_str())));

        browser.SetFolder(CCaptureFlow::kRazarCollectionPath);
        browser.AddFile(new CRawImageFile(CFileSpec((c + "/other.vxf").c_str()), true, 0));
        EXPECT_TRUE(browser.RemoveFromRazarCollection(CFileSpec((c + "/other.vxf").c_str())));
        EXPECT_FALSE(browser.RemoveFromRazarCollection(CFileSpec((c + "/other.vxf").c_str())));
        EXPECT_EQ(browser.GetFileCount(true), 0);
        EXPECT_EQ(preferences.CountRazarSelection(), 1);
        EXPECT_EQ(browser.GetRawInfoSpec().GetPath(), std::string(CCaptureFlow::kRazarCollectionPath) + "/RawInfo.xml");
        controller.RemoveListener(&events);
        browser.SetDocumentController(nullptr);
    }
    gPreferences = saved;
}

// The cache-bounded read-ahead stops where the 8-bit preview cache has no room for more.
TEST(ImageFileReaderThumbnails, ReadAheadWithinTheCache)
{
    sReadAheadSetup setup;
    setup.fBrowser.SetVisibleRange(0, 9);
    EXPECT_TRUE(setup.fBrowser.ReadNextThumbnailsWithinCache(3));
    EXPECT_EQ(setup.Queued(), (std::vector<int32_t>{10, 11, 12}));
    // The cache of 400,000,000 bytes holding one preview of 99,990,000: room for three more,
    // not four.
    CImageCacheTemplate<unsigned char>& cache = setup.fController.GetPreviewCache();
    ASSERT_EQ(cache.GetCapacity(), 400000000u);
    unsigned char* data = new unsigned char[size_t(10000) * 3333 * 3];
    ASSERT_EQ(cache.AddItem("/cached", 10000, 3333, &data, 0, 3, true), 0);
    EXPECT_FALSE(setup.fBrowser.ReadNextThumbnailsWithinCache(4));
    EXPECT_TRUE(setup.Queued().empty());
    EXPECT_TRUE(setup.fBrowser.ReadNextThumbnailsWithinCache(3));
    EXPECT_EQ(setup.Queued(), (std::vector<int32_t>{13, 14, 15}));
}

// A raw read hands the samples ReadRawData gives to the capture flow's raw cache when the file
// is the current one; a file without raw data fails and hands nothing.
TEST(ImageFileReaderRaw, SamplesReachTheRawCacheOfTheCurrentFile)
{
    CInstalledDebugManager<> log;
    CInstalledStreamFactory factory;
    CFixtureFolder folder;
    CTaskManagerMac manager;
    CReaderBrowser browser;
    CCurrentFileFlow flow(&manager, nullptr, &browser);
    browser.SetCaptureFlow(&flow);
    flow.MakeCaches();
    manager.AddTask(new CTaskServerImageFileReader);
    const std::vector<uint8_t> bytes = Vxf();
    std::ofstream(folder / "a.vxf", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          std::streamsize(bytes.size()));
    std::ofstream(folder / "text.vxf") << "no raw data";
    const std::string path = folder / "a.vxf";
    const auto read = [&](const std::string& file) {
        auto* context = new CTaskContextImageFileReader(&browser, nullptr, 3, CFileSpec(file.c_str()), nullptr);
        const int32_t id = flow.SubmitJob(context, "Read raw", 0, false);
        for (int i = 0; i < 20000; ++i) {
            manager.Poll();
            CTask* job = manager.FindTask(id);
            if (!job || job->GetState() == kTaskDone || job->GetState() == kTaskFailed)
                return job;
            std::this_thread::sleep_for(1ms);
        }
        return static_cast<CTask*>(nullptr);
    };
    // The debug keys dump the samples and their RGB spreading into the dump folder.
    CScopedEnvironment environment;
    CFixtureFolder dumps;
    environment.Set("ZR_DUMP_DIR", dumps.Path().c_str());
    for (std::string key : {"DumpReadRaw", "CreateFakeRaw"})
        log.fManager.SetKey(key, false, 1.0);
    flow.SetCurrent(CFileSpec(path.c_str()));
    CTask* job = read(path);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskDone);
    EXPECT_EQ(flow.fRawReports, (std::vector<std::string>{"a.vxf 0"}));
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t count = 0;
    document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GT(count, 0);
    std::vector<uint16_t> expected(static_cast<size_t>(count));
    ASSERT_EQ(document.ReadRawData(expected.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr), count);
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(flow.GetRawCache()->Contains(path));
    std::vector<uint16_t> cached(static_cast<size_t>(count));
    flow.GetRawCache()->GetItem(path, &width, &height, cached.data(), nullptr);
    EXPECT_EQ(width, 32u);                              // the buffer record's size
    EXPECT_EQ(height, 24u);
    EXPECT_EQ(cached, expected);
    // A capture without seams has no recipes to store: its file stays byte for byte.
    EXPECT_EQ(WholeFileBytes(path), bytes);
    const auto dumped = [&](const char* name) {
        const std::vector<uint8_t> bytes = WholeFileBytes(dumps / name);
        std::vector<uint16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    };
    EXPECT_EQ(dumped("raw.raw"), expected);
    if (NumpyAvailable()) {
        std::vector<double> data(expected.begin(), expected.end()), model;
        // Each sample is its own index, so that its place shows.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = double(i);
        ASSERT_TRUE(RunNumpy("m = data.reshape(24, 32)\nrgb = np.zeros((24, 32, 3))\n"
                             "rgb[0::2, 0::2, 0] = m[0::2, 0::2]\nrgb[0::2, 1::2, 1] = m[0::2, 1::2]\n"
                             "rgb[1::2, 0::2, 1] = m[1::2, 0::2]\nrgb[1::2, 1::2, 2] = m[1::2, 1::2]\nout(rgb)",
                             data, model));
        std::vector<uint16_t> counted(768);
        for (size_t i = 0; i < counted.size(); ++i)
            counted[i] = uint16_t(i);
        CTaskServerImageFileReader writer;
        writer.WriteFakeRaw(counted.data(), 32, 24);
        const std::vector<uint16_t> fake = dumped("pseudoccd.raw");
        ASSERT_EQ(fake.size(), model.size());
        for (size_t i = 0; i < fake.size(); ++i)
            ASSERT_EQ(double(fake[i]), model[i]) << i;
    }

    flow.fRawReports.clear();
    flow.SetCurrent(CFileSpec((folder / "text.vxf").c_str()));
    job = read(folder / "text.vxf");
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskFailed);
    EXPECT_EQ(flow.fRawReports, (std::vector<std::string>{"text.vxf " + std::to_string(kErrFailed)}));
}

// An export's progress mark is kept by the visible document and redraws its thumbnail; a file
// that is not shown is left alone.
TEST(ImageFileReaderContents, ProgressMarksOnVisibleDocuments)
{
    CReaderBrowser browser;
    browser.AddFile(new CRawImageFile(CFileSpec("/p/a.vxf"), true, 0));
    browser.SetFileProgress(CFileSpec("/p/a.vxf"), 40);
    browser.SetFileProgress(CFileSpec("/p/hidden.vxf"), 40);
    EXPECT_EQ(browser.Find("/p/a.vxf")->GetProgress(), 40);
    EXPECT_EQ(browser.GetFileProgress(CFileSpec("/p/hidden.vxf")), -1);
    EXPECT_EQ(browser.fInvalidated, (std::vector<std::string>{"/p/a.vxf"}));
}

namespace {
class CStorageCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return "1.0 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

// The camera without a device, whose storage is the directory the test fills.
class CStorageProxy : public CCameraProxyDirect {
public:
    CStorageProxy() : CCameraProxyDirect(new CStorageCamera, nullptr, nullptr, 0) {}
    CX12_ImageDirectory* GetImageDirectory() override { return &fDirectory; }
    void SetBackType(int32_t type)
    {
        fIdentityValid = true;
        fIdentity.fBackType = type;
    }
    // The storage holds these images, each a generated capture with its own id.
    void SetImages(const std::vector<std::string>& paths)
    {
        std::vector<sStorageFileEntry> entries(paths.size());
        fCaptures.clear();
        for (size_t i = 0; i < paths.size(); ++i) {
            std::strncpy(entries[i].fPath, paths[i].c_str(), sizeof entries[i].fPath);
            entries[i].fFileSize = 1000;
            sMiniVxf vxf;
            const uint64_t id = 0x0000777700000000ull + std::hash<std::string>()(paths[i]) % 100000;
            vxf.fExtraTags = [id](CRawTiffHeader& header) { header.SetImageUniqueID(id); };
            fCaptures[paths[i]] = vxf.Build();
        }
        fDirectory.SetEntries(int32_t(entries.size()), entries.data());
    }

    CX12_ImageDirectory fDirectory;
    std::map<std::string, std::vector<uint8_t>> fCaptures;
};

// Serves the header of each storage image from its generated capture, as the storage's own
// read would: by the directory's name of the entry.
class CStorageTransfer : public CX12Transfer {
public:
    explicit CStorageTransfer(CStorageProxy* proxy) : CX12Transfer(proxy), fProxy(proxy) {}
    bool ReadStorageImageHeader(CRawTiffHeader** header, char* name, int32_t number,
                                const std::vector<int32_t>* indices) override
    {
        CX12Transfer::ReadStorageImageHeader(header, name, number, indices);   // marks the camera busy
        const int32_t index = indices ? (*indices)[size_t(number)] : number;
        const std::string path = fProxy->fDirectory.GetEntryInfo(index, true).fName;
        const auto capture = fProxy->fCaptures.find(path);
        if (capture == fProxy->fCaptures.end())
            return false;
        std::snprintf(name, 41, "%s", path.c_str());
        auto read = std::make_unique<CRawTiffHeader>();
        CMemoryFileStream stream(false, capture->second);
        if (!read->Read(stream, false))
            return false;
        read->SetFileSize(capture->second.size());
        *header = read.release();
        return true;
    }
    CStorageProxy* fProxy;
};

class CStorageBrowser : public CReaderBrowser {
public:
    std::unique_ptr<CX12Transfer> NewStorageTransfer() override
    {
        ++fTransfers;
        return std::make_unique<CStorageTransfer>(static_cast<CStorageProxy*>(fCameraProxy));
    }
    void StartViewProgress() override { fCalls.push_back("view start"); }
    void StopViewProgress() override { fCalls.push_back("view stop"); }
    std::vector<std::string> Paths()
    {
        std::vector<std::string> paths;
        for (CRawImageFile* document : All())
            paths.push_back(document->GetPath());
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    int32_t fTransfers = 0;
    std::vector<std::string> fCalls;
};

class CRecordingProgress : public CProgress {
public:
    explicit CRecordingProgress(std::vector<std::string>* calls) : fCalls(calls) {}
    void Start(int32_t maximum, const char* text, bool flag1, bool flag2) override
    {
        fCalls->push_back("start " + std::to_string(maximum) + " " + text);
        CProgress::Start(maximum, text, flag1, flag2);
    }
    void Stop() override
    {
        fCalls->push_back("stop");
        CProgress::Stop();
    }
    std::vector<std::string>* fCalls;
};
}   // namespace

// The camera's storage listed at once: the images of one folder and those under "Morvane/" (whose
// path loses that part); a capture listed again keeps its document; progress only from 11
// entries on the backs that need it.
TEST(ImageFileReaderContents, CameraStorageListing)
{
    CInstalledDebugManager<> log;
    CTestMessageFactory messages;
    messages.fEnglishFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
    messages.LoadTables();
    CTaskManagerMac manager;
    CStorageBrowser browser;
    CCurrentFileFlow flow(&manager, nullptr, &browser);
    browser.SetCaptureFlow(&flow);
    CStorageProxy proxy;
    browser.SetCameraProxy(&proxy);
    proxy.SetImages({"/A/IMG1.KVW", "/B/IMG2.KVW", "Morvane/B/IMG3.KVW"});

    // Without a directory nothing is listed.
    browser.ReadCameraStorage(nullptr, "");
    EXPECT_EQ(browser.fTransfers, 0);
    browser.SetImageDirectory(&proxy.fDirectory);
    browser.ReadCameraStorage(nullptr, "");
    EXPECT_EQ(browser.Paths(), (std::vector<std::string>{"/A/IMG1.KVW", "/B/IMG2.KVW", "B/IMG3.KVW"}));
    for (CRawImageFile* document : browser.All())
        EXPECT_EQ(document->GetKind(), 2);
    CRawImageFile* first = browser.Find("/A/IMG1.KVW");
    browser.ReadCameraStorage(nullptr, "A");
    EXPECT_EQ(browser.Paths(), (std::vector<std::string>{"/A/IMG1.KVW"}));
    EXPECT_EQ(browser.Find("/A/IMG1.KVW"), first);
    browser.ReadCameraStorage(nullptr, "B");
    EXPECT_EQ(browser.Paths(), (std::vector<std::string>{"/B/IMG2.KVW", "B/IMG3.KVW"}));

    // Through the folder's reload: progress from 11 entries of the folder, for back types 50 to 52.
    CRecordingProgress progress(&browser.fCalls);
    flow.SetProgress(&progress);
    browser.SetFolder(".*device*/C");
    const struct {
        int32_t fImages;
        int32_t fBackType;
        std::vector<std::string> fCalls;
    } cases[] = {
        {10, 51, {}},
        {11, 51, {"view start", "start 1000 Reading the camera's storage", "view stop", "stop"}},
        {11, 20, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fImages << " images, back type " << c.fBackType);
        std::vector<std::string> paths;
        for (int32_t i = 0; i < c.fImages; ++i)
            paths.push_back("/C/IMG" + std::to_string(i) + ".KVW");
        paths.push_back("/D/OTHER.KVW");
        proxy.SetImages(paths);
        proxy.SetBackType(c.fBackType);
        browser.fCalls.clear();
        TakeLogEntries();
        browser.ReadContentsFolder(nullptr);
        EXPECT_EQ(browser.fCalls, c.fCalls);
        EXPECT_EQ(browser.GetFileCount(false), c.fImages);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "ReadContentsFolder " + std::to_string(c.fImages) + " images."));
    }
    flow.SetProgress(nullptr);

    // The storage's folder and the transfer from it, which takes nothing on this platform.
    const CFileSpec list("/cards/list.txt");
    browser.SetStorageFolder(&list);
    EXPECT_EQ(proxy.fDirectory.GetFileSpec().GetPath(), "/cards/list.txt");
    CFileSpec taken;
    EXPECT_EQ(browser.TransferFromStorage(3, nullptr), 0);
    EXPECT_EQ(browser.TransferFromStorage(3, &taken), 0);
    EXPECT_EQ(taken.GetPath(), "/cards/list.txt");
    EXPECT_EQ(proxy.fDirectory.GetFileSpec().GetPath(), "");
    browser.SetStorageFolder(&list);
    browser.SetStorageFolder(nullptr);
    EXPECT_EQ(proxy.fDirectory.GetFileSpec().GetPath(), "");
    browser.SetImageDirectory(nullptr);
}

// The raw read's end: the current, previewed and tile document's raw data is stored once, a
// failure is only told, any other file is ignored.
TEST(ImageFileReaderRaw, RawBufferArrivesForTheFlowsFilesOnly)
{
    CInstalledDebugManager<> log;
    CTaskManagerMac manager;
    CReaderBrowser browser;
    CCurrentFileFlow flow(&manager, nullptr, &browser);
    flow.MakeCaches();
    flow.SetCurrent(CFileSpec("/p/current.vxf"));
    CRawImageFile tile(CFileSpec("/p/tile.vxf"), true, 0);
    flow.SetTileDocument(&tile);
    const struct {
        const char* fFile;
        int32_t fResult;
        const char* fReport;     // null: none
        uint32_t fCachedWidth;   // 0: not cached
    } cases[] = {
        {"/p/other.vxf", 0, nullptr, 0},
        {"/p/tile.vxf", 0, "tile.vxf 0", 5},
        {"/p/current.vxf", -7, "current.vxf -7", 0},
        {"/p/current.vxf", 0, "current.vxf 0", 7},
        {"/p/current.vxf", 0, "current.vxf 0", 7},   // cached already: the first item stays
    };
    uint32_t width = 4;   // each case hands a buffer one pixel wider
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fFile);
        flow.fRawReports.clear();
        auto* samples = new uint16_t[size_t(width) * 2]();
        flow.RawBufferArrived(CFileSpec(c.fFile), &samples, int32_t(width), 2, 1, c.fResult, true);
        delete[] samples;   // null when the cache took it
        EXPECT_EQ(flow.fRawReports, c.fReport ? std::vector<std::string>{c.fReport} : std::vector<std::string>{});
        uint32_t cachedWidth = 0, cachedHeight = 0;
        if (flow.GetRawCache()->Contains(c.fFile))
            flow.GetRawCache()->GetItem(c.fFile, &cachedWidth, &cachedHeight, nullptr, nullptr);
        EXPECT_EQ(cachedWidth, c.fCachedWidth);
        ++width;
    }
    flow.SetTileDocument(nullptr);
}

// A linked model follows its source's folder information, in its order, with the raw files only;
// it is reloaded whenever its source has merged a folder read.
TEST(ImageFileReaderContents, LinkedModelLoadsTheFolderInformation)
{
    CInstalledDebugManager<> log;
    sReaderSetup setup;
    setup.Write("a.vxf", Vxf());
    setup.Write("b.vxf", Vxf());
    setup.Write("notes.txt", {'x'});
    CReaderBrowser linked;
    linked.SetSortKind(2);                        // unsorted: the information's order shows
    linked.SetSourceBrowser(&setup.fBrowser);
    linked.LoadFromFolderInfo();                  // the source has no information: nothing changes
    EXPECT_FALSE(linked.TakeContentsChanged());
    auto* info = new CRawFolderInfo;
    for (const char* name : {"b.vxf", "missing.vxf", "notes.txt", "a.vxf"})
        info->AddToSelection(name);
    setup.fBrowser.SetFolderInfo(info);
    linked.AddFile(new CRawImageFile(CFileSpec("/elsewhere/old.vxf"), true, 0));
    const auto names = [&] {
        std::vector<std::string> found;
        for (CRawImageFile* document : linked.All())
            found.push_back(document->GetFileName());
        return found;
    };
    linked.LoadFromFolderInfo();
    EXPECT_EQ(names(), (std::vector<std::string>{"b.vxf", "a.vxf"}));
    EXPECT_TRUE(linked.TakeContentsChanged());
    EXPECT_FALSE(linked.TakeContentsChanged());

    info = new CRawFolderInfo;
    info->AddToSelection("a.vxf");
    setup.fBrowser.SetFolderInfo(info);
    setup.fBrowser.SetLinkedBrowser(&linked);
    ASSERT_NE(setup.ReadFolder(), nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.vxf"}));
    EXPECT_TRUE(linked.TakeContentsChanged());
    setup.fBrowser.SetLinkedBrowser(nullptr);
}

// A refresh while the reader's listing is still current submits nothing; once the folder
// changed it reads again. Cancelling every read empties the reader's queue.
TEST(ImageFileReaderContents, RefreshOnlyWhenTheListingIsStaleAndCancelAll)
{
    CInstalledDebugManager<> log;
    sReaderSetup setup;
    setup.Write("a.vxf", Vxf());
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false;
    setup.fBrowser.fHook = [&](int32_t asked) {
        if (asked != 1)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    const auto reads = [&] { return setup.fManager.GetJobsOfKind(kServerKindImageFileReader, false).size(); };
    setup.fBrowser.RefreshContents();             // no listing yet: a read
    ASSERT_EQ(reads(), 1u);
    const int32_t first = setup.LastJob();
    setup.fManager.Poll();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
    }
    setup.fBrowser.RefreshContents();
    EXPECT_EQ(reads(), 1u);
    setup.Write("b.vxf", Vxf());
    setup.fBrowser.RefreshContents();
    EXPECT_EQ(reads(), 2u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Both reads go: the running one is cancelled and waited for, then both leave the queue.
    EXPECT_EQ(setup.fBrowser.CancelAllReads(), 2);
    EXPECT_EQ(setup.fManager.GetJobsOfKind(kServerKindImageFileReader, true).size(), 0u);
    setup.Finish(first);
    EXPECT_TRUE(setup.fBrowser.All().empty());
    CReaderBrowser alone;
    EXPECT_EQ(alone.CancelAllReads(), 0);
}

namespace {
// The model of the race: nothing is taken for a file being copied, so no read waits.
class CRaceBrowser : public CReaderBrowser {
public:
    bool IsFileBeingCopied(const CFileSpec&) override { return false; }
};
}   // namespace

// Folder reads race a folder another thread keeps changing, while the main thread sorts,
// inserts, moves and removes documents and cancels reads at random. After every merge no file
// has two documents; once the folder is left alone, one more read finds every file once, with
// its current date. The reader's thread never reaches the model's lists (a debug build stops
// the program when a list changes off its thread).
TEST(ImageFileReaderFolder, ReadsRacingFolderAndModelChanges)
{
    CInstalledDebugManager<> log;
    CInstalledStreamFactory factory;
    CFixtureFolder folder, staging;
    CTaskManagerMac manager;
    CRaceBrowser browser;
    CCaptureFlow flow(&manager, nullptr, &browser);
    browser.SetCaptureFlow(&flow);
    manager.AddTask(new CTaskServerImageFileReader);
    browser.SetFolder(folder.Path());
    const std::vector<uint8_t> capture = Vxf();
    constexpr int32_t kNames = 16;
    const auto name = [](int32_t i) { return "f" + std::to_string(i) + ".vxf"; };
    // Files arrive whole (renamed in), dated hours back so that a change shows in the date.
    const auto place = [&](int32_t i, int32_t hoursBack) {
        const std::string staged = staging / name(i);
        std::ofstream(staged, std::ios::binary).write(reinterpret_cast<const char*>(capture.data()),
                                                      std::streamsize(capture.size()));
        fs::last_write_time(staged, fs::file_time_type::clock::now() - std::chrono::hours(hoursBack));
        fs::rename(staged, folder / name(i));
    };
    for (int32_t i = 0; i < 10; ++i)
        place(i, 1);

    std::atomic<bool> stop{false};
    std::thread changer([&] {
        std::mt19937 random(7);
        while (!stop) {
            const int32_t i = int32_t(random() % kNames);
            std::error_code ignored;
            if (fs::exists(folder / name(i)) && random() % 2 == 0)
                fs::remove(folder / name(i), ignored);
            else
                place(i, 1 + int32_t(random() % 50));
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
        }
    });

    std::mt19937 random(11);
    const auto doubled = [&] {
        std::set<std::string> seen;
        for (CRawImageFile* document : browser.All())
            if (!seen.insert(document->GetPath()).second)
                return document->GetPath();
        return std::string();
    };
    for (int32_t round = 0; round < 500; ++round) {
        flow.ReadDirectory(CFileSpec(folder.Path().c_str()), &browser, nullptr);
        for (int32_t step = 0; step < 200; ++step) {
            const int32_t count = browser.GetFileCount(false);
            switch (step < 4 ? random() % 8 : 7) {   // a few changes while the read runs
            case 0:
                browser.SetSortKind(int32_t(random() % 2));
                browser.SetSortDescending(random() % 2 == 0);
                browser.SortFiles();
                break;
            case 1: {
                const std::string path = folder / name(int32_t(random() % kNames));
                if (!browser.Find(path))
                    browser.InsertFile(new CRawImageFile(CFileSpec(path.c_str()), true, 0),
                                       count > 0 ? int32_t(random() % uint32_t(count)) : 0);
                break;
            }
            case 2:
                if (count > 1)
                    browser.MoveFiles(int32_t(random() % uint32_t(count)),
                                      {browser.GetFileAt(int32_t(random() % uint32_t(count)), false, false)});
                break;
            case 3:
                if (count > 0)
                    browser.RemoveFile(browser.GetFileAt(int32_t(random() % uint32_t(count)), false, false)->GetFileSpec());
                break;
            case 4:
                if (random() % 16 == 0)
                    browser.CancelDirectoryReads(random() % 2 == 0);
                break;
            default:
                break;
            }
            manager.Poll();
            if (manager.GetJobsOfKind(kServerKindImageFileReader, true).empty())
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const std::string twice = doubled();
        if (!twice.empty()) {
            ADD_FAILURE() << twice << " has two documents after round " << round;
            break;
        }
    }
    stop = true;
    changer.join();
    while (!manager.GetJobsOfKind(kServerKindImageFileReader, true).empty()) {
        manager.Poll();
        std::this_thread::sleep_for(1ms);
    }
    flow.ReadDirectory(CFileSpec(folder.Path().c_str()), &browser, nullptr);
    while (!manager.GetJobsOfKind(kServerKindImageFileReader, true).empty()) {
        manager.Poll();
        std::this_thread::sleep_for(1ms);
    }
    manager.Poll();
    std::map<std::string, CDateTime> onDisk;
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
        CDateTime creation, modification;
        browser.CThumbnailHandlerMacNG::GetFileDates(CFileSpec(entry.path().c_str()), creation, modification);
        onDisk[entry.path().string()] = modification;
    }
    ASSERT_EQ(doubled(), "");
    ASSERT_EQ(browser.All().size(), onDisk.size());
    for (CRawImageFile* document : browser.All()) {
        SCOPED_TRACE(document->GetPath());
        ASSERT_EQ(onDisk.count(document->GetPath()), 1u);
        CDateTime date;
        document->GetFileDateTime(date);
        EXPECT_TRUE(date == onDisk[document->GetPath()]);
    }
}

namespace {
// One model and flow whose current file is the one read, with the raw cache, and a reader.
struct sRawSetup {
    sRawSetup() : fFlow(&fManager, nullptr, &fBrowser)
    {
        fBrowser.SetCaptureFlow(&fFlow);
        fFlow.MakeCaches();
        fManager.AddTask(new CTaskServerImageFileReader);
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(fFolder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                             std::streamsize(bytes.size()));
        return fFolder / name;
    }
    CTask* Read(const std::string& path)
    {
        fFlow.SetCurrent(CFileSpec(path.c_str()));
        auto* context = new CTaskContextImageFileReader(&fBrowser, nullptr, 3, CFileSpec(path.c_str()), nullptr);
        const int32_t id = fFlow.SubmitJob(context, "Read raw", 0, false);
        for (int i = 0; i < 20000; ++i) {
            fManager.Poll();
            CTask* job = fManager.FindTask(id);
            if (!job || job->GetState() == kTaskDone || job->GetState() == kTaskFailed)
                return job;
            std::this_thread::sleep_for(1ms);
        }
        return nullptr;
    }

    CInstalledStreamFactory fFactory;
    CFixtureFolder fFolder;
    CTaskManagerMac fManager;
    CReaderBrowser fBrowser;
    CCurrentFileFlow fFlow;
};

std::vector<uint8_t> FileBytes(const std::string& path)
{
    return WholeFileBytes(path);
}

// A capture of a stitched sensor (type 8, as wide as its seam needs) whose stored stitch recipe
// asks for the seam to be detected again.
std::vector<uint8_t> StitchedVxf()
{
    sMiniVxf vxf;
    vxf.fExtraTags = [](CRawTiffHeader& header) {
        const int32_t width = 2 * CSensorArea::GetFirstStitchColumn(8), height = 8;
        const std::vector<uint16_t> raw(size_t(width) * height, 1000);
        header.SetImageData(kRawIfd, raw.data(), 16, 1, width, height, kSubfileFullImage, false);
        CRawImageFileData::SetRawCrop(&header, CXRect(0, 0, width, height));
        header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 8, kTiffTypeChoose);
        const double marked[1] = {25};
        header.SetMultiDoubleTag(kMakerNoteIfd, kStitchStrategyMaker, marked, 1, kTiffTypeChoose);
    };
    return vxf.Build();
}

// Maker-note tag 41 of the file as tiffdump prints it. The maker note is a directory inside the
// Exif one, whose place tiffdump does not print: a few lines of Python find it (IFD0, its Exif
// pointer, the Exif directory's maker-note entry), and tiffdump reads the directory there.
// Empty when either program is missing or the tag is not found.
std::string StitchTagOfFile(const std::string& path)
{
    const std::string script =
        "import struct,sys\n"
        "b=open(sys.argv[1],'rb').read(); e='<' if b[:2]==b'II' else '>'\n"
        "def ifd(o):\n"
        "  n=struct.unpack_from(e+'H',b,o)[0]\n"
        "  return {struct.unpack_from(e+'H',b,o+2+12*i)[0]: struct.unpack_from(e+'I',b,o+10+12*i)[0] for i in range(n)}\n"
        "print(ifd(ifd(struct.unpack_from(e+'I',b,4)[0])[34665])[37500])\n";
    const std::string command = "tiffdump -o \"$(/usr/bin/python3 -c \"" + script + "\" '" + path + "')\" '" + path +
                                "' 2>/dev/null | grep '^41 '";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe))
            text += line;
        pclose(pipe);
    }
    return text;
}
}   // namespace

// A single-shot read of a stitched capture whose stored recipe asks for detection: the new
// recipe reaches the file's maker note, unless "noStitchFileUpdate" keeps the file as it is.
TEST(ImageFileReaderRaw, SeamRecipesReachTheFileUnlessSwitchedOff)
{
    CInstalledDebugManager<> log;
    std::string noUpdate = "noStitchFileUpdate";
    for (const bool switchedOff : {false, true}) {
        SCOPED_TRACE(switchedOff ? "noStitchFileUpdate" : "written");
        sRawSetup setup;
        if (switchedOff)
            log.fManager.SetKey(noUpdate, false, 1.0);
        const std::vector<uint8_t> bytes = StitchedVxf();
        const std::string path = setup.Write("stitched.vxf", bytes);
        const std::string before = "41 (0x29) RATIONAL (5) 1<25>\n";
        if (StitchTagOfFile(path) != before)
            GTEST_SKIP() << "tiffdump and python3 read the maker note";
        TakeLogEntries();
        CTask* job = setup.Read(path);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->GetState(), kTaskDone);
        const std::string after = StitchTagOfFile(path);
        if (switchedOff) {
            EXPECT_EQ(after, before);
        } else {
            // A whole recipe: the strategy and four offsets.
            EXPECT_EQ(after.rfind("41 (0x29) RATIONAL (5) 5<", 0), 0u) << after;
        }
        EXPECT_EQ(FileBytes(path) == bytes, switchedOff);
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        sStitchRecipe stored;
        ASSERT_TRUE(document.GetStitchRecipe(stored));
        EXPECT_EQ(stored.stitchStrategy == 25, switchedOff) << int32_t(stored.stitchStrategy);
        if (switchedOff)
            log.fManager.RemoveKey(noUpdate, false);
    }
}

// The raw buffer's size by shot count: one shot the buffer record's, four shots of four samples
// the raw size with four channels. A read that fails after its decoder let go of the buffer
// hands none over and frees nothing twice.
TEST(ImageFileReaderRaw, BufferSizeByShotsAndAFailedDecode)
{
    CInstalledDebugManager<> log;
    sRawSetup setup;
    sMiniVxf four;
    four.fShots = 4;
    four.fRawSamples = 4;
    const std::string path = setup.Write("four.vxf", four.Build());
    CTask* job = setup.Read(path);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskDone);
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t count = 0;
    document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(count, 32 * 24 * 4);
    std::vector<uint16_t> expected(static_cast<size_t>(count)), cached(static_cast<size_t>(count));
    ASSERT_EQ(document.ReadRawData(expected.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr), count);
    uint32_t width = 0, height = 0;
    ASSERT_EQ(setup.fFlow.GetRawCache()->GetItem(path, &width, &height, cached.data(), nullptr), 0);
    EXPECT_EQ(width, 32u);
    EXPECT_EQ(height, 24u);
    EXPECT_EQ(cached, expected);

    // The raw strip cut short: the decoder fails and frees the buffer itself.
    std::vector<uint8_t> bytes = Vxf();
    bytes.resize(bytes.size() - 100);
    const std::string cut = setup.Write("cut.vxf", bytes);
    setup.fFlow.fRawReports.clear();
    TakeLogEntries();
    job = setup.Read(cut);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskFailed);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFileData::ReadRaw() raw samples of 1536 bytes at 1180 reach past"));
    EXPECT_EQ(setup.fFlow.fRawReports, (std::vector<std::string>{"cut.vxf " + std::to_string(kErrFailed)}));
    EXPECT_FALSE(setup.fFlow.GetRawCache()->Contains(cut));
}
