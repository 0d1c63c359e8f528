// The export server's jobs run through a real task manager: the branch each destination takes,
// the results with their status texts, what is left on disk afterwards, and the main-thread
// hooks. The development is a stand-in that fills a flat picture; the flow records the fast
// previews and JPEG conversions it is asked for.
#include "ConvertingCamera.h"
#include "DNGTestSupport.h"
#include "ExternalProgram.h"
#include "ForwardingStream.h"
#include "GeneratedCapture.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "PSDTestSupport.h"
#include "TestMessageFactory.h"
#include "PrivateTemporaryFolder.h"
#include "UCamera.h"
#include "UCaptureFlow.h"
#include "UExportJob.h"
#include "UColorSyncManagerNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UProcessParams.h"
#include "UPSDWriter.h"
#include "UProgress.h"
#include "URawImageFile.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServerSaveFromKv.h"
#include "UCameraProxyDirect.h"
#include "UThumbnailHandlerMacNG.h"
#include "UUserInterfaceHeadless.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/resource.h>
#include <csignal>
#include <thread>

namespace {

// What the stand-ins saw, and how they answer.
struct sRecord {
    std::mutex fLock;
    int32_t fDevelopments = 0;
    bool fBeingWrittenWhileDeveloped = false;
    bool fAnswer = true;
    bool fCancel = false;
    std::vector<std::string> fFastPreviews;      // "destination jpeg quality"
    std::vector<std::string> fConversions;       // the temporary TIFF's path
    bool fConvertedTiffHadXMP = false;
    uint32_t fConvertedBits = 0;
    int32_t fConvertedQuality = -2;
    int32_t fConvertAnswer = 0;
    bool fThrow = false;
    std::vector<std::string> fRecorded;          // "file export-name action"
    CThumbnailHandler* fBrowser = nullptr;
    std::string fDestination;
    std::string fDeveloped;                      // the path of the document developed last
    int32_t fProgressSteps = 0;                  // progress the development reports, 2 ms apart
    int32_t fFailAt = 0;                         // the development (counted from 1) that fails
    int32_t fCancelAt = 0;                       // the development during which the user cancels
};
sRecord* gRecord = nullptr;

bool Development(CCameraImage*, CStream* output, CRawImageFile* document, CProgress* progress, sProcessParams& job, bool*,
                 bool)
{
    for (int32_t i = 1; i <= gRecord->fProgressSteps && progress; ++i) {
        progress->SetFraction(double(i) / gRecord->fProgressSteps);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<uint16_t> row(size_t(job.fRect.GetWidth()) * 3, 20000);
    for (int32_t y = job.fRect.fTop; y < job.fRect.fBottom; ++y)
        output->WriteBytes(row.data(), int32_t(row.size() * 2));
    std::lock_guard<std::mutex> lock(gRecord->fLock);
    ++gRecord->fDevelopments;
    const bool cancel = gRecord->fCancel || gRecord->fDevelopments == gRecord->fCancelAt;
    if (cancel && progress)
        static_cast<CProgressBackground*>(progress)->SetCancelled(true);
    gRecord->fDeveloped = document ? document->GetFileSpec().GetPath() : "";
    gRecord->fBeingWrittenWhileDeveloped =
        gRecord->fBrowser->IsFileBeingWritten(CFileSpec(gRecord->fDestination.c_str()));
    return gRecord->fAnswer && !cancel && gRecord->fDevelopments != gRecord->fFailAt;
}

bool NoXMP() { return false; }

class CRecordingFlow : public CCaptureFlow {
public:
    using CCaptureFlow::CCaptureFlow;
    int32_t ExportFastPreview(const CFileSpec&, const CFileSpec& destination, bool jpeg, int32_t quality) override
    {
        if (gRecord->fThrow)
            throw std::runtime_error("preview unreadable");
        std::lock_guard<std::mutex> lock(gRecord->fLock);
        gRecord->fFastPreviews.push_back(destination.ActualName(true) + " " + std::to_string(jpeg) + " " +
                                         std::to_string(quality));
        std::ofstream(destination.GetPath()) << "preview";
        return 0;
    }
    int32_t ConvertToJPEG(const CFileSpec& source, const CFileSpec& destination, int32_t quality, bool) override
    {
        std::vector<uint8_t> bytes = ReadBytes(source.GetPath());
        CMemoryFileStream stream(false, bytes);
        CImageFileDirectory tree(&stream, true, false);
        std::lock_guard<std::mutex> lock(gRecord->fLock);
        gRecord->fConversions.push_back(source.GetPath());
        gRecord->fConvertedTiffHadXMP = tree.IsValid() && tree.FindTag(700) != nullptr;
        gRecord->fConvertedBits = tree.IsValid() ? tree.GetBitsPerSample() : 0;
        gRecord->fConvertedQuality = quality;
        std::ofstream(destination.GetPath()) << "jpeg";
        return gRecord->fConvertAnswer;
    }
    int16_t AddSettingToFile(const CFileSpec& file, const CHistoryEntry* entry, bool,
                             const CTaskContextSaveFromKv*) override
    {
        gRecord->fRecorded.push_back(file.ActualName(true) + " " + entry->GetExportName() + " " +
                                     std::to_string(entry->GetAction()));
        return 0;
    }
    static std::vector<uint8_t> ReadBytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
};

// The browser model with one export batch that outlasts every test, so that its count shows
// how many jobs ended and how many wrote their file.
class CCountingBrowser : public CThumbnailHandlerMacNG {
public:
    static constexpr int32_t kJobs = 1000;
    CCountingBrowser() : fBatch(StartExportBatch(0, kJobs)) {}
    int32_t Ended() const { return kJobs - fExportBatches.front()->fRemaining; }
    int32_t Written() const { return int32_t(fExportBatches.front()->fExported.size()); }
    void Show(const std::string& folder) { fCurrentFolder = CFileSpec(folder.c_str()); }
    const int32_t fBatch;
};

class ExportServer : public testing::Test {
protected:
    void SetUp() override
    {
        UseResourceFolder();
        char pattern[] = "/tmp/zr-exportserver-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
        Fresh();
        CTaskServerSaveFromKv::SetProcessImage(Development);
        CTaskServerSaveFromKv::SetFreeSpaceSource([](const CFileSpec&) { return 1e12; });
        fManager.BuildProfileLists();
        fTasks = std::make_unique<CTaskManagerMac>();
        fFlow = std::make_unique<CRecordingFlow>(fTasks.get(), nullptr, &fBrowser);
        auto* hub = new CImageDataMacNG;
        hub->SetColorManager(&fManager, false);
        fServer = new CTaskServerSaveFromKv(hub, fFlow.get(), nullptr, fTasks->NewMutex(), nullptr, nullptr);
        ASSERT_NE(fTasks->AddTask(fServer), 0);
        sDngSource o;
        o.fWidth = 64;
        o.fHeight = 48;
        o.fTop = 2, o.fLeft = 2, o.fBottom = 46, o.fRight = 62;
        o.fRawCrop = true;
        fSource = Write("capture.vxf", WriteDngSource(o, DngScene(o.fWidth, o.fHeight, 3)));
        // The model holds the source's document, as the browser does whose files are exported.
        fBrowser.SetCaptureFlow(fFlow.get());
        fBrowser.AddFile(new CRawImageFile(CFileSpec(fSource.c_str()), false, 0));
    }
    void TearDown() override
    {
        fTasks.reset();
        CTaskServerSaveFromKv::SetProcessImage(nullptr);
        CTaskServerSaveFromKv::SetFreeSpaceSource(nullptr);
        CTaskServerSaveFromKv::SetSystemTakesXMP(nullptr);
        gRecord = nullptr;
        std::filesystem::remove_all(fFolder);
    }
    void Fresh()
    {
        fRecord = std::make_unique<sRecord>();
        fRecord->fBrowser = &fBrowser;
        gRecord = fRecord.get();
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = fFolder + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    // An export job of the source into the folder's file `name`, with an output stream on it.
    CTaskContextSaveFromKv* Job(const std::string& name, bool fastPreview = false, const std::string& source = "")
    {
        auto setting = std::make_unique<CHistoryEntry>(0, "", "", new CImageCorrection, new CImageDescription);
        setting->GetImageCorrection()->SetMode(1);
        const std::string destination = fFolder + "/" + name;
        fRecord->fDestination = destination;
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(destination.c_str())));
        auto* context = new CTaskContextSaveFromKv(
            CFileSpec((source.empty() ? fSource : source).c_str()), CFileSpec(destination.c_str()), std::move(stream),
            std::move(setting), false, fastPreview, false, nullptr, 5, fBrowser.fBatch);
        context->fJpegQuality = 800;
        return context;
    }
    // Runs the job to its end; its record.
    CTask* Run(CTaskContextSaveFromKv* context)
    {
        const int32_t id = fTasks->AddJob(context, "Export", false);
        EXPECT_NE(id, 0);
        while (fTasks->CountActiveJobs(kServerKindSaveFromKv) > 0)
            fTasks->WaitForKind(kServerKindSaveFromKv);
        return fTasks->FindTask(id);
    }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(fFolder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string Magic(const std::string& path)
    {
        const std::vector<uint8_t> bytes = CRecordingFlow::ReadBytes(path);
        return std::string(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 4));
    }

    CPrivateTemporaryFolder fTemporaryFolder;
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CColorSyncManagerNG fManager{std::vector<std::string>{CColorSyncManagerNG::BuiltInProfileFolder()}};
    CCountingBrowser fBrowser;
    std::unique_ptr<CTaskManagerMac> fTasks;
    std::unique_ptr<CRecordingFlow> fFlow;
    CTaskServerSaveFromKv* fServer = nullptr;   // the task manager's
    std::unique_ptr<sRecord> fRecord;
    std::string fFolder, fSource;
};

}   // namespace

// Which writer each destination and flag choose, whatever the case of the extension.
TEST_F(ExportServer, DestinationAndFlagsChooseTheWriter)
{
    struct sCase {
        const char* fName;
        bool fFastPreview;
        bool fForeign;
        const char* fWriter;   // preview, dng, jpeg, tiff
    };
    const sCase cases[] = {
        {"a.jpg", true, false, "preview"}, {"b.dng", false, false, "dng"},  {"c.DNG", false, false, "dng"},
        {"d.jpg", false, false, "jpeg"},   {"e.JPG", false, false, "jpeg"}, {"f.jpg", false, true, "tiff"},
        {"g.tif", false, false, "tiff"},   {"h.tiff", false, false, "tiff"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        Fresh();
        CTaskContextSaveFromKv* context = Job(c.fName, c.fFastPreview);
        context->fForeignSource = c.fForeign;
        const CFileSpec destination = context->fDestination;
        CTask* job = Run(context);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->GetState(), kTaskDone) << job->GetResult() << " " << job->GetStatusText();
        const std::string writer = c.fWriter;
        EXPECT_EQ(fRecord->fFastPreviews.size(), writer == "preview" ? 1u : 0u);
        EXPECT_EQ(fRecord->fConversions.size(), writer == "jpeg" ? 1u : 0u);
        EXPECT_EQ(fRecord->fDevelopments, writer == "jpeg" || writer == "tiff" ? 1 : 0);
        if (writer == "preview") {
            ASSERT_EQ(fRecord->fFastPreviews.size(), 1u);
            EXPECT_EQ(fRecord->fFastPreviews[0], std::string(c.fName) + " 1 800");
        }
        if (writer == "jpeg") {
            // 16-bit output becomes 8-bit for a JPEG; the intermediate TIFF goes after use.
            EXPECT_EQ(fRecord->fConvertedBits, 8u);
            EXPECT_EQ(fRecord->fConvertedQuality, 800);
            EXPECT_TRUE(fRecord->fConvertedTiffHadXMP);
            EXPECT_FALSE(std::filesystem::exists(fRecord->fConversions[0]));
        }
        if (writer == "jpeg" || writer == "tiff") {
            EXPECT_TRUE(fRecord->fBeingWrittenWhileDeveloped);
        }
        EXPECT_FALSE(fBrowser.IsFileBeingWritten(destination));
        const std::string path = destination.GetPath();
        const std::string magic = Magic(path);
        if (writer == "tiff" || writer == "dng")
            EXPECT_TRUE(magic == std::string("II*\0", 4) || magic == std::string("MM\0*", 4)) << magic;
        else
            EXPECT_EQ(magic, writer == "jpeg" ? "jpeg" : "prev");
    }
}

// A JPEG's intermediate TIFF carries an XMP packet only where the system's converter keeps one.
TEST_F(ExportServer, JpegIntermediateLeavesXmpOutWhereTheSystemDropsIt)
{
    CTaskServerSaveFromKv::SetSystemTakesXMP(NoXMP);
    CTask* job = Run(Job("x.jpg"));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskDone);
    ASSERT_EQ(fRecord->fConversions.size(), 1u);
    EXPECT_FALSE(fRecord->fConvertedTiffHadXMP);
}

// Every failure: its result and status text, and nothing left behind but the source.
TEST_F(ExportServer, FailuresLeaveNothingBehind)
{
    const std::string empty = Write("empty.vxf", {});
    struct sCase {
        const char* fWhat;
        const char* fName;
        int32_t fResult;
        const char* fText;
    };
    const sCase cases[] = {
        {"dng of a file without raw data", "a.dng", -3, "TaskMessage#6"},
        {"layered document whose development fails", "b.psd", CTaskServerSaveFromKv::kResultDevelopmentFailed,
         "TaskMessage#6"},
        {"conversion fails", "c.jpg", -1, "TaskMessage#6"},
        {"development fails", "d.jpg", CTaskServerSaveFromKv::kResultDevelopmentFailed, "TaskMessage#6"},
        {"cancelled", "e.tif", 1, "TaskMessage#3"},
        {"no room", "f.tif", 14, "Alert#2"},
        {"exception in a branch", "g.jpg", -1, "TaskMessage#6"},
    };
    // Each failure over a new name and over an earlier export of that name, which stays as it was.
    for (const bool earlier : {false, true}) {
        for (const sCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.fWhat << (earlier ? ", over an earlier export" : ""));
            Fresh();
            const std::string what = c.fWhat;
            const std::string before = "an earlier export of " + std::string(c.fName);
            if (earlier)
                Write(c.fName, std::vector<uint8_t>(before.begin(), before.end()));
            fRecord->fConvertAnswer = what == "conversion fails" ? -1 : 0;
            fRecord->fAnswer = !what.ends_with("development fails");
            fRecord->fCancel = what == "cancelled";
            fRecord->fThrow = what == "exception in a branch";
            CTaskServerSaveFromKv::SetFreeSpaceSource(what == "no room" ? +[](const CFileSpec&) { return 10.0; }
                                                                        : +[](const CFileSpec&) { return 1e12; });
            TakeLogEntries();
            CTask* job = Run(Job(c.fName, what == "exception in a branch", what.starts_with("dng") ? empty : ""));
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->GetState(), kTaskFailed);
            EXPECT_EQ(job->GetResult(), c.fResult);
            EXPECT_EQ(job->GetStatusText(), c.fText);
            // The stand-in converter writes straight into the destination: what it wrote goes.
            if (earlier && what != "conversion fails") {
                const std::vector<uint8_t> kept = CRecordingFlow::ReadBytes(fFolder + "/" + c.fName);
                EXPECT_EQ(std::string(kept.begin(), kept.end()), before);
                std::filesystem::remove(fFolder + "/" + c.fName);
            }
            EXPECT_EQ(Files(), (std::vector<std::string>{"capture.vxf", "empty.vxf"}));
            for (const std::string& tiff : fRecord->fConversions)
                EXPECT_FALSE(std::filesystem::exists(tiff));
            const auto log = TakeLogEntries();
            if (what == "exception in a branch") {
                EXPECT_TRUE(LogHas(log, "RunTask() - catch"));
            }
        }
    }
}

// A job that wrote into its destination and then failed leaves nothing there, even where an
// earlier export stood: a half-written file never keeps the name. A pending job cancelled over an
// earlier export leaves it as it was.
TEST_F(ExportServer, AFailedJobRemovesWhatItWroteAndOnlyThat)
{
    class CFailingStream : public CForwardingStream {
    public:
        using CForwardingStream::CForwardingStream;
        int16_t WriteBytes(const void* source, int32_t count) override
        {
            fWritten += count;
            return fWritten > 200 ? 28 : fInner->WriteBytes(source, count);
        }
        int64_t fWritten = 0;
    };
    const std::string before(4096, 'e');
    const std::string path = Write("x.tif", std::vector<uint8_t>(before.begin(), before.end()));
    CTaskContextSaveFromKv* context = Job("x.tif");
    context->fOutputStream = std::make_unique<CFailingStream>(context->fOutputStream.release());
    CTask* job = Run(context);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetState(), kTaskFailed);
    EXPECT_EQ(fRecord->fDevelopments, 1);
    EXPECT_FALSE(std::filesystem::exists(path));

    Write("y.tif", std::vector<uint8_t>(before.begin(), before.end()));
    fTasks->SetPaused(true);
    const int32_t id = fTasks->AddJob(Job("y.tif"), "Export", false);
    EXPECT_EQ(fTasks->RemoveJob(id), 0);
    fTasks->SetPaused(false);
    fTasks->Poll();
    const std::vector<uint8_t> kept = CRecordingFlow::ReadBytes(fFolder + "/y.tif");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), before);
}

// The main thread may delete a job as soon as its result arrives: the server touches nothing of
// it after posting the result (run under ASan and ThreadSanitizer).
TEST_F(ExportServer, AFinishedJobMayBeDeletedAtOnce)
{
    for (int32_t i = 0; i < 4; ++i) {
        CTaskContextSaveFromKv* context = Job("x" + std::to_string(i) + (i % 2 ? ".jpg" : ".tif"));
        context->SetSource(0, CFileSpec(Write("temp" + std::to_string(i) + ".vxf",
                                              CRecordingFlow::ReadBytes(fSource)).c_str()), true);
        const std::string written = context->fDestination.GetPath();
        const int32_t id = fTasks->AddJob(context, "Export", false);
        while (fTasks->FindTask(id) && fTasks->FindTask(id)->GetState() <= kTaskRunning) {
            fTasks->Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_NE(fTasks->FindTask(id), nullptr);
        EXPECT_EQ(fTasks->FindTask(id)->GetState(), kTaskDone);
        EXPECT_EQ(fTasks->RemoveJob(id), 0);
        EXPECT_FALSE(std::filesystem::exists(fFolder + "/temp" + std::to_string(i) + ".vxf"));
        // Removing the finished job from the list leaves what it wrote, counted once.
        EXPECT_TRUE(std::filesystem::exists(written));
        EXPECT_EQ(fBrowser.Ended(), i + 1);
    }
}

// The hooks of the main thread: queued, checked, progress, finished, cancelled.
TEST_F(ExportServer, MainThreadHooks)
{
    const CFileSpec source(fSource.c_str());
    // Queued: a thumbnail of at most 100 x 100 and the source marked as waiting; a DNG export is
    // recorded in the source's history just before it starts, and only then.
    fTasks->SetPaused(true);
    CTaskContextSaveFromKv* context = Job("x.dng");
    context->fRecordInHistory = true;
    context->SetPreview(std::vector<uint16_t>(250 * 180 * 3, 4000), 250, 180);
    const int32_t id = fTasks->AddJob(context, "Export", false);
    CTask* job = fTasks->FindTask(id);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->GetThumbnailWidth(), 83);
    EXPECT_EQ(job->GetThumbnailHeight(), 60);
    EXPECT_EQ(fBrowser.GetFileProgress(source), -2);
    EXPECT_TRUE(fRecord->fRecorded.empty());
    fTasks->SetPaused(false);
    while (fTasks->CountActiveJobs(kServerKindSaveFromKv) > 0)
        fTasks->WaitForKind(kServerKindSaveFromKv);
    EXPECT_EQ(job->GetState(), kTaskDone);
    EXPECT_EQ(fRecord->fRecorded, (std::vector<std::string>{"capture.vxf x.dng 5"}));
    EXPECT_EQ(fBrowser.GetFileProgress(source), -1);
    EXPECT_EQ(fBrowser.Written(), 1);

    // A TIFF export is recorded once, when it has finished.
    fRecord->fRecorded.clear();
    CTaskContextSaveFromKv* tiff = Job("y.tif");
    tiff->fRecordInHistory = true;
    Run(tiff);
    EXPECT_EQ(fRecord->fRecorded, (std::vector<std::string>{"capture.vxf y.tif 5"}));
    EXPECT_EQ(fBrowser.Ended(), 2);
}

// A file exported into the folder the browser model shows stays the model's own file after its
// job, so that the folder's next read does not take it for a new file; one elsewhere does not.
TEST_F(ExportServer, AnExportIntoTheShownFolderStaysTheModelsOwnFile)
{
    fBrowser.Show(fFolder);
    CTaskContextSaveFromKv* inside = Job("x.tif");
    const CFileSpec shown = inside->fDestination;
    Run(inside);
    EXPECT_TRUE(fBrowser.IsOwnJobFile(shown));
    fBrowser.Show(fFolder + "/elsewhere");
    CTaskContextSaveFromKv* outside = Job("y.tif");
    const CFileSpec other = outside->fDestination;
    Run(outside);
    EXPECT_FALSE(fBrowser.IsOwnJobFile(other));
    EXPECT_TRUE(std::filesystem::exists(other.GetPath()));
}

TEST_F(ExportServer, ProgressWaitsForARendering)
{
    const CFileSpec source(fSource.c_str());
    fBrowser.SetFileProgress(source, 3);
    fServer->OnProgress(0.25f);
    EXPECT_EQ(fBrowser.GetFileProgress(source), 3);
    Run(Job("x.tif"));
    fServer->OnProgress(0.125f);   // half a percent rounds away from zero
    EXPECT_EQ(fBrowser.GetFileProgress(source), 13);
}

// While a job renders, the main thread's polls carry its progress to the source's browser entry
// through the progress window the rendering published (run under ThreadSanitizer too).
TEST_F(ExportServer, ProgressOfARunningJobReachesTheBrowser)
{
    const CFileSpec source(fSource.c_str());
    fRecord->fProgressSteps = 40;
    const int32_t id = fTasks->AddJob(Job("x.tif"), "Export", false);
    std::set<int32_t> seen;
    while (fTasks->FindTask(id) && fTasks->FindTask(id)->GetState() <= kTaskRunning) {
        fTasks->Poll();
        seen.insert(fBrowser.GetFileProgress(source));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(fTasks->FindTask(id), nullptr);
    EXPECT_EQ(fTasks->FindTask(id)->GetState(), kTaskDone);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int32_t v) { return v > 0 && v < 100; }))
        << seen.size() << " values";
}

// A job removed before it ran never reaches the server: its destination goes, the batch counts
// it as failed and the source's entry is cleared.
TEST_F(ExportServer, APendingJobCancelledNeverRuns)
{
    fTasks->SetPaused(true);
    const int32_t id = fTasks->AddJob(Job("x.tif"), "Export", false);
    EXPECT_TRUE(std::filesystem::exists(fFolder + "/x.tif"));
    EXPECT_EQ(fTasks->RemoveJob(id), 0);
    fTasks->SetPaused(false);
    fTasks->Poll();
    EXPECT_EQ(fRecord->fDevelopments, 0);
    EXPECT_FALSE(std::filesystem::exists(fFolder + "/x.tif"));
    EXPECT_EQ(fBrowser.Ended(), 1);
    EXPECT_EQ(fBrowser.Written(), 0);
    EXPECT_EQ(fBrowser.GetFileProgress(CFileSpec(fSource.c_str())), -1);
}

// A card's capture is converted into a temporary corrected file first, which is developed and
// then removed whatever the result; a capture that cannot be converted writes nothing.
TEST_F(ExportServer, ACaptureIsExportedThroughATemporaryCorrectedFile)
{
    CCameraProxyDirect proxy(new CConvertingCamera, nullptr, nullptr, 0);
    fBrowser.SetCameraProxy(&proxy);
    for (const std::string calibration : {"full", "none"}) {
        SCOPED_TRACE(calibration);
        Fresh();
        const bool good = calibration == "full";
        std::string why;
        const std::vector<uint8_t> capture = GeneratedCapture(good, why);
        ASSERT_FALSE(capture.empty()) << why;
        const std::string kvw = Write("CAPTURE.KVW", capture);
        CTask* job = Run(Job("x.tif", false, kvw));
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->GetResult(), good ? 0 : -1) << job->GetStatusText();
        EXPECT_EQ(fRecord->fDevelopments, good ? 1 : 0);
        if (good) {
            EXPECT_NE(fRecord->fDeveloped.find("/Zevrin_tempImport_"), std::string::npos) << fRecord->fDeveloped;
            EXPECT_TRUE(fRecord->fDeveloped.ends_with(".vxf"));
            EXPECT_FALSE(std::filesystem::exists(fRecord->fDeveloped));
            const std::string magic = Magic(fFolder + "/x.tif");
            EXPECT_TRUE(magic == std::string("II*\0", 4) || magic == std::string("MM\0*", 4)) << magic;
            EXPECT_EQ(Files(), (std::vector<std::string>{"CAPTURE.KVW", "capture.vxf", "x.tif"}));
        } else {
            EXPECT_EQ(job->GetStatusText(), "TaskMessage#6");
            EXPECT_EQ(Files(), (std::vector<std::string>{"CAPTURE.KVW", "capture.vxf"}));
        }
        std::filesystem::remove(fFolder + "/x.tif");
    }
    const CFileSpec folder = gStreamFactory->GetTemporaryFolder();
    for (const auto& entry : std::filesystem::directory_iterator(folder.GetPath()))
        EXPECT_EQ(entry.path().filename().string().find("Zevrin_tempImport_"), std::string::npos) << entry.path();
}


namespace {

// The names in the private temporary folder.
std::set<std::string> TemporaryFiles()
{
    std::set<std::string> names;
    const CFileSpec folder = gStreamFactory->GetTemporaryFolder();
    for (const auto& entry : std::filesystem::directory_iterator(folder.GetPath()))
        names.insert(entry.path().filename().string());
    return names;
}

}   // namespace

// A document of one source holds no layers; one of three sources a layer per source, named after
// it, each with the flat picture the development made, and the first again as the composite.
// The output profile is a resource only when the setting embeds it; no temporary TIFF stays.
TEST_F(ExportServer, LayeredDocumentsOfOneAndThreeSources)
{
    const std::set<std::string> temporaries = TemporaryFiles();
    const std::string second = Write("second.vxf", CRecordingFlow::ReadBytes(fSource));
    const std::string third = Write("third.vxf", CRecordingFlow::ReadBytes(fSource));
    for (const bool embed : {false, true}) {
        SCOPED_TRACE(embed);
        Fresh();
        CTaskContextSaveFromKv* one = Job("one.psd");
        one->fSettings[0]->GetImageCorrection()->SetEmbedProfile(embed);
        CTask* job = Run(one);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->GetState(), kTaskDone) << job->GetResult();
        const sPsdRead single = ReadPsd(fFolder + "/one.psd");
        ASSERT_TRUE(single.fError.empty()) << single.fError;
        EXPECT_TRUE(single.All("layer").empty());
        bool hasProfile = false;
        for (const auto& resource : single.All("resource"))
            hasProfile = hasProfile || resource[1] == "1039";
        EXPECT_EQ(hasProfile, embed);

        CTaskContextSaveFromKv* three = Job("three.PSD");
        for (const std::string& source : {second, third}) {
            auto setting = std::make_unique<CHistoryEntry>(*three->fSettings[0]);
            three->AddSource(CFileSpec(source.c_str()), std::move(setting));
        }
        job = Run(three);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->GetState(), kTaskDone) << job->GetResult();
        EXPECT_EQ(fRecord->fDevelopments, 4);
        const sPsdRead layered = ReadPsd(fFolder + "/three.PSD");
        ASSERT_TRUE(layered.fError.empty()) << layered.fError;
        const auto layers = layered.All("layer");
        ASSERT_EQ(layers.size(), 3u);
        EXPECT_EQ(layers[0][10], "capture.vxf");
        EXPECT_EQ(layers[1][10], "second.vxf");
        EXPECT_EQ(layers[2][10], "third.vxf");
        const auto composite = layered.One("composite");
        ASSERT_EQ(composite.size(), 6u);
        EXPECT_EQ(composite[2], "1");
        const auto channels = layered.All("channel");
        ASSERT_EQ(channels.size(), 3u + 4u + 4u);
        EXPECT_EQ(channels[0][4], composite[3]);
        EXPECT_EQ(channels[4][4], composite[3]);   // the flat picture in every layer
    }
    EXPECT_EQ(TemporaryFiles(), temporaries);
}

// A layered job that fails or is cancelled leaves no document: not where no file stood, and an
// earlier file of the name either untouched or gone, never a document that announces layers it
// does not hold. A job of more than 25 sources fails and says why.
TEST_F(ExportServer, FailedLayeredDocumentsLeaveNothing)
{
    const std::vector<std::string> sources = {Write("s1.vxf", CRecordingFlow::ReadBytes(fSource)),
                                              Write("s2.vxf", CRecordingFlow::ReadBytes(fSource))};
    const std::set<std::string> temporaries = TemporaryFiles();
    const struct {
        const char* fWhat;
        int32_t fSources;
        int32_t fResult;
        int32_t fDevelopments;
    } cases[] = {
        {"the second development fails", 3, CTaskServerSaveFromKv::kResultDevelopmentFailed, 2},
        {"cancelled between two layers", 3, 1, 2},
        {"no output stream", 3, CPSDWriter::kResultNoStream, 0},
        {"26 sources", 26, CPSDWriter::kResultTooManyImages, 26},
        {"the disk fills", 3, CPSDWriter::kResultWriteFailed, 3},
    };
    for (const bool earlier : {false, true}) {
        for (const auto& c : cases) {
            const std::string what = c.fWhat;
            SCOPED_TRACE(what + (earlier ? ", over an earlier file" : ""));
            Fresh();
            const std::string before(3000, 'p');
            if (earlier)
                Write("x.psd", std::vector<uint8_t>(before.begin(), before.end()));
            fRecord->fFailAt = what == "the second development fails" ? 2 : 0;
            fRecord->fCancelAt = what == "cancelled between two layers" ? 2 : 0;
            CTaskContextSaveFromKv* context = Job("x.psd");
            for (int32_t i = 1; i < c.fSources; ++i)
                context->AddSource(CFileSpec(sources[size_t(i) % 2].c_str()),
                                   std::make_unique<CHistoryEntry>(*context->fSettings[0]));
            if (what == "no output stream")
                context->fOutputStream.reset();
            TakeLogEntries();
            rlimit saved = {};
            getrlimit(RLIMIT_FSIZE, &saved);
            void (*handler)(int) = SIG_DFL;
            if (what == "the disk fills") {
                // Room for each temporary TIFF of 60 x 44 16-bit pixels, not for three layers.
                handler = std::signal(SIGXFSZ, SIG_IGN);
                rlimit small = saved;
                small.rlim_cur = 40000;
                setrlimit(RLIMIT_FSIZE, &small);
            }
            CTask* job = Run(context);
            if (what == "the disk fills") {
                setrlimit(RLIMIT_FSIZE, &saved);
                std::signal(SIGXFSZ, handler);
            }
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->GetState(), kTaskFailed);
            EXPECT_EQ(job->GetResult(), c.fResult);
            EXPECT_EQ(job->GetStatusText(), c.fResult == 1 ? "TaskMessage#3" : "TaskMessage#6");
            EXPECT_EQ(fRecord->fDevelopments, c.fDevelopments);
            const std::string path = fFolder + "/x.psd";
            if (std::filesystem::exists(path)) {
                EXPECT_TRUE(earlier);
                const std::vector<uint8_t> kept = CRecordingFlow::ReadBytes(path);
                EXPECT_EQ(std::string(kept.begin(), kept.end()), before);
                std::filesystem::remove(path);
            }
            if (what == "26 sources")
                EXPECT_TRUE(LogHas(TakeLogEntries(), "at most 25 layers"));
            EXPECT_EQ(TemporaryFiles(), temporaries);
        }
    }
}

// The jobs of one order each mark their file done as they finish; after the last, "job.inf" is
// written once and, when the order asks to delete its sources, the user's answer decides. A
// failed export keeps the order pending: its file is not listed and no source goes.
TEST_F(ExportServer, AJobOrderIsWrittenOnceEveryExportIsDone)
{
    CTestMessageFactory catalogue;
    const struct {
        const char* fWhat;
        bool fDelete, fAnswer;
        int32_t fFailing;   // the job (from 1) that fails, 0 none
    } cases[] = {
        {"kept sources", false, false, 0},
        {"deleted sources", true, true, 0},
        {"the user keeps the sources", true, false, 0},
        {"a failed export", true, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        Fresh();
        CUserInterfaceHeadless ui(c.fAnswer);
        gUserInterface = &ui;
        catalogue.fQuestions.clear();
        std::filesystem::remove(fFolder + "/job.inf");
        std::vector<std::string> sources;
        auto* order = new CExportJob(42, CFileSpec(fFolder.c_str()), c.fDelete, "C-9", "Autumn");
        // Every file is in the order before its job runs, as the browser model submits them.
        std::vector<CTaskContextSaveFromKv*> contexts;
        for (int32_t i = 1; i <= 3; ++i) {
            sources.push_back(Write("s" + std::to_string(i) + ".vxf", CRecordingFlow::ReadBytes(fSource)));
            contexts.push_back(Job("o" + std::to_string(i) + ".tif", false, sources.back()));
            contexts.back()->fExportJob = order;
            order->AddFile(CFileSpec(sources.back().c_str()), contexts.back()->fDestination);
        }
        fRecord->fFailAt = c.fFailing;
        for (int32_t i = 1; i <= 3; ++i) {
            ASSERT_NE(Run(contexts[size_t(i - 1)]), nullptr);
            fTasks->Poll();
            EXPECT_EQ(std::filesystem::exists(fFolder + "/job.inf"), i == 3 && c.fFailing == 0) << i;
        }
        gUserInterface = nullptr;
        if (c.fFailing != 0) {
            EXPECT_FALSE(order->IsComplete());
            delete order;   // a pending order stays the caller's
        } else {
            std::ifstream in(fFolder + "/job.inf", std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text, "CustomerID = C-9\r\nCode = Autumn\r\nSort = 000042\r\no1.tif:1:X\r\no2.tif:1:X\r\no3.tif:1:X\r\n");
        }
        EXPECT_EQ(catalogue.fQuestions.size(), c.fDelete && c.fFailing == 0 ? 1u : 0u);
        if (!catalogue.fQuestions.empty())
            EXPECT_EQ(catalogue.fQuestions[0], "Pennacott export job completed - delete associated kv files?");
        const bool deleted = c.fDelete && c.fAnswer && c.fFailing == 0;
        for (const std::string& source : sources)
            EXPECT_EQ(std::filesystem::exists(source), !deleted) << source;
    }
}

// The flow opens the destination as a replacing stream: an earlier, longer export of the same
// name stays as it was until the new file is whole, and is replaced by a file of exactly the new
// length, never a new image over the old one's tail.
TEST_F(ExportServer, ASaveJobReplacesAnEarlierFileOnlyWhenItSucceeds)
{
    const auto submit = [&](const std::string& name, int32_t& id) {
        CTaskContextSaveFromKv* context = Job(name);
        context->DeleteStream();
        return fFlow->SubmitSaveJob(context, &id);
    };
    const auto runToEnd = [&](int32_t id) {
        while (fTasks->CountActiveJobs(kServerKindSaveFromKv) > 0)
            fTasks->WaitForKind(kServerKindSaveFromKv);
        return fTasks->FindTask(id);
    };
    // The length of this export where no file stood.
    int32_t id = 0;
    ASSERT_EQ(submit("fresh.tif", id), 0);
    ASSERT_NE(id, 0);
    EXPECT_EQ(fTasks->FindTask(id)->GetName(), "fresh.tif");
    CTask* fresh = runToEnd(id);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(fresh->GetState(), kTaskDone);
    const uintmax_t length = std::filesystem::file_size(fFolder + "/fresh.tif");

    const std::string before(length * 4 + 1000, 'e');
    const struct {
        const char* fWhat;
        bool fAnswer, fCancel, fWithdraw;
    } cases[] = {
        {"the development fails", false, false, false},
        {"cancelled while running", true, true, false},
        {"withdrawn before it ran", true, false, true},
        {"succeeds", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        Fresh();
        const std::string path = Write("x.tif", std::vector<uint8_t>(before.begin(), before.end()));
        fRecord->fAnswer = c.fAnswer;
        fRecord->fCancel = c.fCancel;
        fTasks->SetPaused(c.fWithdraw);
        ASSERT_EQ(submit("x.tif", id), 0);
        // Nothing touches the earlier file while the job waits.
        EXPECT_EQ(std::filesystem::file_size(path), before.size());
        if (c.fWithdraw) {
            EXPECT_EQ(fTasks->RemoveJob(id), 0);
            fTasks->SetPaused(false);
        } else {
            CTask* job = runToEnd(id);
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->GetState(), c.fAnswer && !c.fCancel ? kTaskDone : kTaskFailed);
            fTasks->RemoveJob(id);
        }
        const std::vector<uint8_t> now = CRecordingFlow::ReadBytes(path);
        if (std::string(c.fWhat) != "succeeds") {
            EXPECT_EQ(std::string(now.begin(), now.end()), before);
            continue;
        }
        EXPECT_EQ(now.size(), length);
        EXPECT_EQ(now, CRecordingFlow::ReadBytes(fFolder + "/fresh.tif"));
        if (HasProgram("tiffinfo")) {
            const sCommandResult info = RunCommand("tiffinfo -D '" + path + "'");
            EXPECT_EQ(info.fStatus, 0) << info.fOutput;
            EXPECT_EQ(info.fOutput.find("rror"), std::string::npos) << info.fOutput;
        }
    }
    // Only the files named: no hidden temporaries are left beside them.
    EXPECT_EQ(Files(), (std::vector<std::string>{"capture.vxf", "fresh.tif", "x.tif"}));

    // A destination that cannot be opened: no job, and the context is deleted (the sanitizer
    // sees a leak otherwise).
    CTaskContextSaveFromKv* lost = Job("x.tif");
    lost->DeleteStream();
    lost->fDestination = CFileSpec((fFolder + "/no such folder/y.tif").c_str());
    id = -5;
    EXPECT_EQ(fFlow->SubmitSaveJob(lost, &id), -1);
    EXPECT_EQ(id, -5);
    // With the no-stream flag none is opened; the writer names its own file.
    CTaskContextSaveFromKv* streamless = Job("z.tif");
    streamless->DeleteStream();
    streamless->fNoStream = true;
    fTasks->SetPaused(true);
    ASSERT_EQ(fFlow->SubmitSaveJob(streamless, &id), 0);
    EXPECT_EQ(static_cast<CTaskContextSaveFromKv*>(fTasks->FindTask(id)->GetContext())->fOutputStream, nullptr);
    EXPECT_EQ(fTasks->RemoveJob(id), 0);
    fTasks->SetPaused(false);
}
