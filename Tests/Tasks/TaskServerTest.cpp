// Job servers on their own threads: which thread runs each step of a job, the thread's name, the
// end of the thread, withdrawn jobs, and the job contexts with what they own.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "TaskTestSupport.h"
#include "UClarify.h"
#include "UDustPoint.h"
#include "UGenImage.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UTokenNameHandler.h"

#include "UTaskServerImageFileReader.h"
#include "UTaskServerProcessBuffer.h"
#include "UTaskServerProcessCrop.h"
#include "UTaskServerProcessSixShot.h"
#include "UTaskServerRawCorrection.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace {
// Where each step of a job ran, as the server and the callback saw it.
struct sThreads {
    // Plain fields without a lock. The server's thread writes the first two and the name before
    // the flag is set; fFinishTask is written by the thread that polls.
    std::thread::id fRunTask, fCallback, fFinishTask;
    std::string fThreadName;
    // Atomic and set last: whoever has seen it true may read what the server's thread wrote before
    // it.
    std::atomic<bool> fCallbackDone{false};
};

// Notes the thread of each step and reports some progress on the way. It holds only a reference to
// the record, so the record must be declared before the manager that owns the server.
class CThreadProbeServer : public CTaskServer {
public:
    CThreadProbeServer(const char* name, sThreads& threads)
        : CTaskServer(kServerKindImport, name), fThreads(threads), fProgress(this)
    {
    }

    // Runs on the server's own thread. The progress and the text are posted as messages, so the
    // job shows them only after the next poll.
    void RunTask() override
    {
        fThreads.fRunTask = std::this_thread::get_id();
        // Linux limits a thread name to 16 bytes with its terminating zero.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        fThreads.fThreadName = name;
        fProgress.Start(1000, "", false, false);
        fProgress.SetFraction(0.5);
        fProgress.SetText("Halfway");
        // Stands last because the finished callback lets the waiting test go on, and the test then
        // reads the fields written above.
        FinishJob(0);
    }
    // Called from Poll on the manager's side. The recorded state shows that the job is already
    // marked done when the server hears of it.
    void FinishTask(CTask* job) override
    {
        fThreads.fFinishTask = std::this_thread::get_id();
        fFinishedState = job->GetState();
    }

    // Stays -1 until FinishTask has been called, so a missing call cannot pass for a state.
    int32_t fFinishedState = -1;

private:
    sThreads& fThreads;
    CProgressBackground fProgress;
};

// The flag must follow the thread id; the other way round, the test could read the id while it is
// being written.
void RecordCallback(void* refCon)
{
    auto* threads = static_cast<sThreads*>(refCon);
    threads->fCallback = std::this_thread::get_id();
    threads->fCallbackDone = true;
}

// Looks once a millisecond and has no time limit, so a flag that is never set makes the test hang
// rather than fail.
void WaitFor(const std::atomic<bool>& flag)
{
    while (!flag)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Tells when its thread loop has returned.
class CEndingServer : public CProbeServer {
public:
    explicit CEndingServer(std::atomic<bool>& ended) : CProbeServer(kServerKindImport, "Import"), fEnded(ended) {}
    // Sets the flag only after the base loop has returned, so it cannot be true while messages are
    // still being handled.
    int32_t Run() override
    {
        const int32_t result = CProbeServer::Run();
        fEnded = true;
        return result;
    }

private:
    // Belongs to the test and must outlive the server, since it is written at the very end of the
    // thread.
    std::atomic<bool>& fEnded;
};

// A server that answers withdrawn pending jobs as the processing servers do.
class CWithdrawingServer : public CProbeServer {
public:
    explicit CWithdrawingServer(int32_t kind) : CProbeServer(kind, "Processing") {}
    // The base class records the withdrawal first; FinishWithdrawnJob then fails the job and
    // brings it to FinishTask, as for a job that ran.
    void CancelJob(CTask* job) override
    {
        CProbeServer::CancelJob(job);
        FinishWithdrawnJob(job);
    }
    // Adds one result for each id the base class records, so both lists stay in the same order.
    void FinishTask(CTask* job) override
    {
        CProbeServer::FinishTask(job);
        fFinishedResults.push_back(job->GetResult());
    }
    std::vector<int32_t> fFinishedResults;
};
}   // namespace

// RunTask and the finished callback run on the server's thread, FinishTask on the thread that
// polls. The test waits for the callback and not for the job's state, because the state cannot
// change before the second poll.
TEST(TaskServer, EachStepOfAJobRunsOnItsThread)
{
    CTestCatalogue catalogue;
    sThreads threads;
    CTaskManagerMac manager;
    auto* server = new CThreadProbeServer("Import", threads);
    // Set before the job is added, so that its finish cannot be missed.
    manager.SetFinishedCallback(RecordCallback, &threads);
    ASSERT_NE(manager.AddTask(server), 0);
    const int32_t id = manager.AddJob(new CTestContext(kServerKindImport), "Import", false);
    ASSERT_NE(id, 0);
    manager.Poll();
    WaitFor(threads.fCallbackDone);

    // The job has finished on its thread, but only the next poll tells the main thread.
    CTask* job = manager.FindTask(id);
    EXPECT_EQ(job->GetState(), kTaskRunning);
    EXPECT_TRUE(manager.Poll());
    EXPECT_EQ(job->GetState(), kTaskDone);
    EXPECT_EQ(server->fFinishedState, kTaskDone);
    // RunTask posted the half, the text and the finish in this order, and the single poll above
    // applied all three.
    EXPECT_FLOAT_EQ(job->GetProgress(), 0.5f);
    EXPECT_EQ(job->GetStatusText(), "Halfway");

    const std::thread::id mainThread = std::this_thread::get_id();
    EXPECT_NE(threads.fRunTask, mainThread);
    EXPECT_EQ(threads.fCallback, threads.fRunTask);
    EXPECT_EQ(threads.fFinishTask, mainThread);
}

// A server's thread may be inside the finished callback when the main thread clears it: the
// clearing waits for that call, so that the callback's owner can go as soon as it returns.
TEST(TaskServer, ClearingTheFinishedCallbackWaitsForARunningCall)
{
    struct sOwner {
        std::atomic<bool> fEntered{false};
        std::atomic<bool> fLeft{false};
        static void Finished(void* refCon)
        {
            auto* owner = static_cast<sOwner*>(refCon);
            owner->fEntered = true;
            // Keeps the callback open while the main thread reaches the clearing call. If that
            // call did not wait, it would return while fLeft is still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            owner->fLeft = true;
        }
    } owner;
    CTask task;
    task.SetFinishedCallback(&sOwner::Finished, &owner);
    std::thread server([&] { task.CallFinishedCallback(); });
    // The callback has to be entered first; if the clearing came earlier, there would be no
    // running call to wait for.
    while (!owner.fEntered)
        std::this_thread::yield();
    // Blocks until the call on the other thread has returned, which is why fLeft can be checked
    // right after it.
    task.SetFinishedCallback(nullptr, nullptr);
    EXPECT_TRUE(owner.fLeft);
    server.join();
    task.CallFinishedCallback();    // nothing set: nothing called
}

TEST(TaskServer, ThreadCarriesTheServerNameCutToWhatThePlatformTakes)
{
    CTestCatalogue catalogue;
    // The second name has 19 bytes and keeps its first 15. In the third, the 12 bytes up to the
    // space, two for the accented letter and one for the t make 15, so the next two-byte letter is
    // dropped whole.
    const struct {
        const char* fName;
        const char* fThreadName;
    } cases[] = {
        {"Import", "Import"},
        {"Save from kv server", "Save from kv se"},            // 15 bytes at most
        {"Lecture des \xC3\xA9t\xC3\xA9s", "Lecture des \xC3\xA9t"},   // no character cut in two
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        // A new record and manager for each case. The manager is declared later and so goes first,
        // which ends the server's thread while the record still exists.
        sThreads threads;
        CTaskManagerMac manager;
        manager.SetFinishedCallback(RecordCallback, &threads);
        auto* server = new CThreadProbeServer(c.fName, threads);
        ASSERT_NE(manager.AddTask(server), 0);
        manager.AddJob(new CTestContext(kServerKindImport), "Job", false);
        manager.Poll();
        WaitFor(threads.fCallbackDone);
        EXPECT_EQ(threads.fThreadName, c.fThreadName);
        // Only the thread's name is cut; the server keeps the full one.
        EXPECT_EQ(server->GetName(), c.fName);
    }
}

// What the thread left on its queue before its end is dropped with the server, texts included.
TEST(TaskServer, QuitEndsTheThreadAndTheServerGoesOnlyAfterItsEnd)
{
    CTestCatalogue catalogue;
    std::atomic<bool> loopEnded{false};
    // Made on the heap so that the test can delete it at a chosen point and look at the flag
    // afterwards.
    auto* manager = new CTaskManagerMac;
    auto* server = new CEndingServer(loopEnded);
    ASSERT_NE(manager->AddTask(server), 0);
    const int32_t id = manager->AddJob(new CTestContext(kServerKindImport), "Import", false);
    EXPECT_TRUE(manager->WaitForJob(id, true));       // the thread is in its loop
    // These texts are posted after the last poll, so nobody takes them off the queue before the
    // server is deleted.
    SendText(server, 0, "left behind");
    SendText(server, 0, "and this");
    // Tells the thread to end, waits for it and deletes the server. After this only the flag may
    // be read, since the server pointer is no longer valid.
    delete manager;
    EXPECT_TRUE(loopEnded);
}

TEST(TaskServer, KindsWithoutAServerFindNone)
{
    CTestCatalogue catalogue;
    CManualTaskManager manager;
    manager.AddTask(new CProbeServer(kServerKindImport, "Import"));
    manager.AddTask(new CProbeServer(kServerKindProcessCrop, "Crop"));
    for (int32_t kind : {kServerKindPreprocess, kServerKindRawCorrection, kServerKindSaveFromKv}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(manager.AddJob(new CTestContext(kind), "Job", false), 0);
    }
    // The refused jobs are not listed; only the two servers are.
    EXPECT_EQ(manager.CountEntries(false), 2);
}

// One job occupies the server and the other two stay pending. One is withdrawn by RemoveJob and
// one by CancelJobsOfKind; both ways lead through CancelJob to FinishTask with kErrNotNow.
TEST(TaskServer, WithdrawnPendingJobFailsThroughFinishTask)
{
    CTestCatalogue catalogue;
    CManualTaskManager manager;
    auto* server = new CWithdrawingServer(kServerKindProcessCrop);
    manager.AddTask(server);
    const int32_t running = manager.AddJob(new CTestContext(kServerKindProcessCrop), "Tile", false);
    const int32_t removed = manager.AddJob(new CTestContext(kServerKindProcessCrop), "Tile", false);
    const int32_t cancelled = manager.AddJob(new CTestContext(kServerKindProcessCrop), "Tile", false);
    manager.Poll();
    EXPECT_EQ(manager.RemoveJob(removed), 0);
    EXPECT_EQ(manager.CancelJobsOfKind(kServerKindProcessCrop, false), -1);
    EXPECT_EQ(server->fFinished, (std::vector<int32_t>{removed, cancelled}));
    EXPECT_EQ(server->fFinishedResults, (std::vector<int32_t>{kErrNotNow, kErrNotNow}));
    // CancelJobsOfKind also takes the withdrawn job out of the list, so its id finds nothing.
    EXPECT_EQ(manager.FindTask(cancelled), nullptr);
    EXPECT_EQ(manager.FindTask(running)->GetState(), kTaskRunning);    // a running job is cancelled, not withdrawn
}

// Each context frees what it owns when its job goes; the leak checker watches.
TEST(TaskContexts, OwnWhatTheyFreeAndPointToTheRest)
{
    CTestCatalogue catalogue;
    CManualTaskManager manager;
    // AddJob refuses a context whose kind has no server, so there is one probe for each kind used
    // below.
    for (int32_t kind : {kServerKindImageFileReader, kServerKindImport, kServerKindSaveFromKv, kServerKindProcessCrop,
                         kServerKindProcessBuffer, kServerKindProcessSixShot})
        manager.AddTask(new CProbeServer(kind, "Server"));

    auto* reader = new CTaskContextImageFileReader(nullptr, nullptr, CTaskContextImageFileReader::eReadThumbnail,
                                                   CFileSpec("/cards/DCIM/A.KVW"),
                                                   std::make_unique<std::vector<CFileSpec>>(1));
    // Images put into this list belong to the context and are deleted with it.
    reader->fImages.push_back(new CGenImage(4, 4, 3, 1, CGenImage::eAllocateZeroed, nullptr, -1));
    reader->fImages.push_back(new CGenImage(2, 2, 3, 1, CGenImage::eAllocateZeroed, nullptr, -1));

    auto* import = new CTaskContextImport({CFileSpec("/cards/DCIM/A.KVW")}, CFileSpec("/captures"),
                                          std::make_unique<CExportNameHandler>(), std::make_unique<CHistoryEntry>(),
                                          std::make_unique<CHistoryEntry>(), -1);

    // Declared after the manager and therefore gone before it. The export job, whose stream works
    // on this block, is removed in the loop below while the block still exists.
    uint8_t block[16];
    auto* save = new CTaskContextSaveFromKv(CFileSpec("/a.vxf"), CFileSpec("/out/a.jpg"),
                                            std::make_unique<CStreamDirectMemory>(block, uint32_t(sizeof block)),
                                            std::make_unique<CHistoryEntry>(), false, false, true, nullptr, 5, 0);
    save->AddSource(CFileSpec("/b.vxf"), std::make_unique<CHistoryEntry>());
    // A 2 x 2 preview with three values per pixel: 2 * 2 * 3 = 12.
    save->SetPreview(std::vector<uint16_t>(12), 2, 2);

    sProcessParams params;
    params.fClarifyMap = new CClarifyMap(8, 8, 2, 2, 16);
    auto* crop = new CTaskContextProcessCrop(CFileSpec("/a.vxf"), params, std::make_unique<CImageCorrection>());
    crop->SetResult(std::vector<uint16_t>(30));

    CDustPoint point;
    point.GainMap.assign(9, 0.5f);
    auto* buffer = new CTaskContextProcessBuffer(CFileSpec("/a.vxf"), std::vector<uint16_t>(48), point, 3);

    int32_t offsets[2] = {1, 2};
    auto* sixShot = new CTaskContextProcessSixShot(90.0, nullptr, offsets, 0, 4, 0, 0);

    // The element type is written out because the pointers are of different classes, and no common
    // type would be deduced. Nothing is polled, so the jobs are still pending when they are
    // removed.
    for (CTaskContext* context : std::initializer_list<CTaskContext*>{reader, import, save, crop, buffer, sixShot}) {
        const int32_t id = manager.AddJob(context, "Job", false);
        EXPECT_NE(id, 0);
        EXPECT_EQ(manager.RemoveJob(id), 0);
    }
    // Read after the crop job is gone: the caller's map still holds its 2 * 2 * 16 = 64 gains.
    EXPECT_EQ(params.fClarifyMap->fGains.size(), 64u);   // the crop job had its own copy
}

// SetSource changes the path and the temporary mark of one index and ignores an index outside the
// list. The paths given first are kept apart in fFirstSources.
TEST(TaskContexts, ExportSourcesCanBeReplacedByTemporaryCopies)
{
    uint8_t block[16];
    CTaskContextSaveFromKv save(CFileSpec("/a.vxf"), CFileSpec("/out/a.dng"),
                                std::make_unique<CStreamDirectMemory>(block, uint32_t(sizeof block)),
                                std::make_unique<CHistoryEntry>(), true, false, true, nullptr, 0, 7);
    save.AddSource(CFileSpec("/b.vxf"), std::make_unique<CHistoryEntry>());
    EXPECT_EQ(save.GetServerKind(), kServerKindSaveFromKv);
    EXPECT_EQ(save.fJpegQuality, -1);

    // Both sources get the same path but only index 1 is marked temporary, so the mark belongs to
    // the index and not to the file.
    save.SetSource(1, CFileSpec("/tmp/copy.vxf"), true);
    save.SetSource(0, CFileSpec("/tmp/copy.vxf"), false);
    save.SetSource(2, CFileSpec("/tmp/other.vxf"), true);      // past the sources: nothing changes
    save.SetSource(-1, CFileSpec("/tmp/other.vxf"), true);
    EXPECT_EQ(save.fSources, (std::vector<CFileSpec>{CFileSpec("/tmp/copy.vxf"), CFileSpec("/tmp/copy.vxf")}));
    EXPECT_EQ(save.fFirstSources, (std::vector<CFileSpec>{CFileSpec("/a.vxf"), CFileSpec("/b.vxf")}));
    EXPECT_TRUE(save.IsTemporarySource(1));
    EXPECT_FALSE(save.IsTemporarySource(0));            // replaced, but not by a temporary copy
    EXPECT_FALSE(save.IsTemporarySource(2));            // never set
    EXPECT_EQ(save.GetSourceCount(), 2);

    // Releases the stream and the settings ahead of the destructor, which then has to cope with a
    // null stream and an empty list.
    save.DeleteStream();
    save.ClearSettings();
    EXPECT_EQ(save.fOutputStream, nullptr);
    EXPECT_TRUE(save.fSettings.empty());
}

// The context makes its own copy of the clarity map. Pixels and map are then given up separately,
// and the context can still be destroyed normally afterwards.
TEST(TaskContexts, FinishedCropHandsOnItsPixelsAndClarityMap)
{
    sProcessParams params;
    params.fClarifyMap = new CClarifyMap(8, 8, 2, 2, 4);
    CTaskContextProcessCrop crop(CFileSpec("/a.vxf"), params, nullptr);
    ASSERT_NE(crop.fParams.fClarifyMap, nullptr);
    EXPECT_NE(crop.fParams.fClarifyMap, params.fClarifyMap);
    // 2 * 2 * 4 = 16 gains, so the copy has the full contents and not just the sizes.
    EXPECT_EQ(crop.fParams.fClarifyMap->fGains.size(), 16u);
    crop.SetResult(std::vector<uint16_t>(6, 9));

    // Hands the pixels over to the caller, which is why HasResult is false below.
    EXPECT_EQ(crop.TakeResult(), std::vector<uint16_t>(6, 9));
    // Frees the context's own copy and sets its pointer to null, so that the destructor does not
    // free it again.
    crop.ReleaseClarifyMap();
    EXPECT_FALSE(crop.HasResult());
    EXPECT_EQ(crop.fParams.fClarifyMap, nullptr);
}

TEST(TaskContexts, ImageReaderDeletesTheImagesLeftInItsList)
{
    CTaskContextImageFileReader reader(nullptr, nullptr, CTaskContextImageFileReader::eReadDirectory,
                                       CFileSpec("/cards/DCIM"), nullptr);
    reader.fImages.push_back(new CGenImage(2, 2, 1, 1, CGenImage::eAllocateZeroed, nullptr, -1));
    reader.ClearImages();
    EXPECT_TRUE(reader.fImages.empty());
    // Added after the clearing and left there, so that the destructor has an image to delete.
    reader.fImages.push_back(new CGenImage(2, 2, 1, 1, CGenImage::eAllocateZeroed, nullptr, -1));
}

// The angle is brought into one full turn and rounded to the nearest 90 degrees, with a half step
// going up: 44.9 gives 0 and 45 gives 90. -90 becomes 270, and 765 is two full turns plus 45, so
// it gives 90. -1e300 and NaN give 0, since neither can be converted to an integer.
TEST(TaskContexts, SixShotOrientationIsTheNearestQuarterTurn)
{
    const struct {
        double fDegrees;
        int32_t fOrientation;
    } cases[] = {{0, 0}, {44.9, 0}, {45, 90}, {89, 90}, {-90, 270}, {-44, 0}, {271, 270}, {360, 0}, {765, 90},
                 {-1e300, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fDegrees);
        EXPECT_EQ(CTaskContextProcessSixShot(c.fDegrees, nullptr, nullptr, 0, 1, 1, 0).fOrientation, c.fOrientation);
    }
}

// The reader reads folders, previews and raw data; a raw read of a file without raw data fails.
TEST(TaskServerImageFileReader, ARawReadWithoutRawDataFails)
{
    CInstalledDebugManager<> log;
    CTaskManagerMac manager;
    auto* reader = new CTaskServerImageFileReader;
    EXPECT_EQ(reader->GetServerKind(), 5);
    EXPECT_EQ(reader->GetName(), "ImageFile Reader");
    ASSERT_NE(manager.AddTask(reader), 0);
    TakeLogEntries();
    const int32_t id = manager.AddJob(new CTaskContextImageFileReader(nullptr, nullptr, 3, CFileSpec("/f/a.vxf"), nullptr),
                                      "Read raw", false);
    ASSERT_NE(id, 0);
    manager.Poll();
    ASSERT_TRUE(manager.WaitForJob(id, true));
    EXPECT_EQ(manager.FindTask(id)->GetState(), kTaskFailed);
    // Compares the low 16 bits as a signed number, so the check does not depend on how the upper
    // half of the result is filled.
    EXPECT_EQ(int16_t(manager.FindTask(id)->GetResult()), -1);
}

// The processing servers keep what they were made with, and a job whose context is not of their
// kind's class fails without being run.
TEST(TaskServer, ProcessingServersKeepTheirArgumentsAndFailForeignJobs)
{
    CInstalledDebugManager<> log;
    CTaskManagerMac manager;
    auto* flow = reinterpret_cast<CCaptureFlow*>(0x1000);      // kept, never called for these jobs
    uint16_t buffer[4] = {};
    // Only its address matters: the server has to hand back the same pointer.
    int owner = 0;
    auto* crop = new CTaskServerProcessCrop(flow, buffer);
    auto* sixShot = new CTaskServerProcessSixShot(flow, 3);
    auto* gainMap = new CTaskServerProcessBuffer(flow);
    auto* rawCorrection = new CTaskServerRawCorrection(&owner);
    EXPECT_EQ(crop->GetCaptureFlow(), flow);
    EXPECT_EQ(crop->GetWorkBuffer(), buffer);
    EXPECT_EQ(sixShot->GetIndex(), 3);
    EXPECT_EQ(sixShot->GetLogTimes(), 0);
    EXPECT_EQ(gainMap->GetCaptureFlow(), flow);
    EXPECT_EQ(rawCorrection->GetOwner(), &owner);
    // Pairs each server with the kind and the name it must report; the loop then gives each of
    // them a job of that kind.
    const struct {
        CTaskServer* fServer;
        int32_t fKind;
        const char* fName;
    } servers[] = {
        {crop, 8, "Process Crop"},
        {gainMap, 11, "Process Buffer"},
        {sixShot, 12, "Process SixShot"},
        {rawCorrection, 7, "Raw Correction"},
    };
    for (const auto& s : servers) {
        SCOPED_TRACE(s.fName);
        EXPECT_EQ(s.fServer->GetServerKind(), s.fKind);
        EXPECT_EQ(s.fServer->GetName(), s.fName);
        // From here on the manager owns the server and its thread is running.
        ASSERT_NE(manager.AddTask(s.fServer), 0);
        // The context carries the right kind, so the job is accepted and reaches the server, but
        // its class is not the one the server works with. The server has to notice this before it
        // uses any field of its own context class.
        const int32_t id = manager.AddJob(new CTestContext(s.fKind), "job", false);
        ASSERT_NE(id, 0);
        manager.Poll();
        // Waits for the server's thread and delivers its finish, so the state and the result below
        // are final.
        ASSERT_TRUE(manager.WaitForJob(id, true));
        EXPECT_EQ(manager.FindTask(id)->GetState(), kTaskFailed);
        EXPECT_EQ(manager.FindTask(id)->GetResult(), kErrFailed);
        // Possible because the job is over; a running one would be refused.
        EXPECT_EQ(manager.RemoveJob(id), 0);
    }
}
