// Jobs on real server threads: the whole road from submission to the finished callback, and
// the cancel and wait operations that block the main thread.
#include "TaskTestSupport.h"
#include "UClock.h"
#include "UMutex.h"
#include "UResultCodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
void CountFinished(void* refCon)
{
    ++*static_cast<std::atomic<int>*>(refCon);
}

// A job that runs until it is cancelled and then answers `answer`.
CProbeServer::tBody RunUntilCancelled(CGate& started, int32_t answer)
{
    return [&started, answer](CProbeServer& server, CTask*) {
        server.Progress().Start(1000, "", false, false);
        started.Open();
        while (!server.Progress().IsCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return answer;
    };
}

class ThreadedManager : public testing::Test {
protected:
    int32_t Submit(int32_t kind, bool finishedAtOnce = false)
    {
        return fManager.AddJob(new CTestContext(kind), "Job", finishedAtOnce);
    }
    CTask* Job(int32_t id) { return fManager.FindTask(id); }

    CTestCatalogue fCatalogue;
    CTaskManagerMac fManager;
};
}   // namespace

TEST_F(ThreadedManager, JobTravelsFromSubmissionToItsFinishedCallback)
{
    std::atomic<int> finishedCalls{0};
    CGate release;
    auto* server = new CProbeServer(kServerKindImport, "Import", [&](CProbeServer& s, CTask*) {
        s.Progress().Start(1000, "", false, false);
        s.Progress().SetFraction(0.25);
        s.Progress().SetText("Converting");
        release.Wait();
        return 0;
    });
    fManager.SetFinishedCallback(CountFinished, &finishedCalls);
    ASSERT_NE(fManager.AddTask(server), 0);
    const int32_t id = Submit(kServerKindImport);
    fManager.Poll();
    EXPECT_EQ(Job(id)->GetState(), kTaskRunning);
    release.Open();
    EXPECT_TRUE(fManager.WaitForJob(id, true));
    EXPECT_EQ(Job(id)->GetState(), kTaskDone);
    EXPECT_EQ(Job(id)->GetResult(), 0);
    EXPECT_FLOAT_EQ(Job(id)->GetProgress(), 0.25f);
    EXPECT_EQ(Job(id)->GetStatusText(), "Converting");
    EXPECT_EQ(server->fProgressSeen, std::vector<float>{0.25f});
    EXPECT_EQ(server->fFinished, std::vector<int32_t>{id});
    EXPECT_EQ(finishedCalls, 1);
    EXPECT_NE(Job(id)->GetEnded().GetYear(), 0);
}

// The wait for a job sleeps in slices on the installed clock: on a manual clock it stays in its
// first slice, the job long finished, until another thread moves the clock on.
TEST_F(ThreadedManager, WaitForJobSleepsOnTheInstalledClock)
{
    CScopedVirtualClock clock(CVirtualClock::kDefaultStart, CVirtualClock::eMode::kManual);
    CGate release;
    auto* server = new CProbeServer(kServerKindImport, "Import", [&](CProbeServer&, CTask*) {
        release.Wait();
        return 0;
    });
    ASSERT_NE(fManager.AddTask(server), 0);
    const int32_t id = Submit(kServerKindImport);
    fManager.Poll();
    std::atomic<bool> returned{false};
    std::atomic<int> advances{0};
    std::thread mover([&] {
        release.Open();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(returned.load());
        while (!returned.load()) {
            clock->Advance(100);
            ++advances;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_TRUE(fManager.WaitForJob(id, true));
    returned = true;
    mover.join();
    EXPECT_EQ(Job(id)->GetState(), kTaskDone);
    EXPECT_GE(advances.load(), 1);
    EXPECT_EQ((clock->Peek() - CVirtualClock::kDefaultStart) % 100, 0);
}

TEST(TaskCancel, WaitingCancelReturnsWithTheJobFailedAndTheServerIdle)
{
    CTestCatalogue catalogue;
    const struct {
        int32_t fAnswer;        // what the job answers when it sees the cancel
        int32_t fResult;
    } cases[] = {{0, kStatusJobCancelled}, {-2, -2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fAnswer);
        CTaskManagerMac manager;
        CGate started;
        auto* server = new CProbeServer(kServerKindSaveFromKv, "Export", RunUntilCancelled(started, c.fAnswer));
        ASSERT_NE(manager.AddTask(server), 0);
        const int32_t id = manager.AddJob(new CTestContext(kServerKindSaveFromKv), "Export", false);
        manager.Poll();
        started.Wait();
        EXPECT_EQ(manager.CancelTask(id, true), 0);
        const CTask* job = manager.FindTask(id);
        EXPECT_EQ(job->GetState(), kTaskFailed);
        EXPECT_EQ(server->GetState(), kTaskPending);
        EXPECT_EQ(job->GetResult(), c.fResult);
        EXPECT_EQ(job->GetStatusText(), "Cancelled");
        EXPECT_EQ(server->fFinished, std::vector<int32_t>{id});
        EXPECT_NE(job->GetEnded().GetYear(), 0);

        // The server is free for the next job at once.
        const int32_t next = manager.AddJob(new CTestContext(kServerKindSaveFromKv), "Export", false);
        manager.Poll();
        EXPECT_EQ(manager.FindTask(next)->GetState(), kTaskRunning);
        EXPECT_EQ(manager.CancelTask(next, true), 0);
    }
}

TEST_F(ThreadedManager, CancellingAKindWithdrawsPendingJobsAndCancelsRunningOnes)
{
    CGate importStarted, readStarted;
    auto* importer = new CProbeServer(kServerKindImport, "Import", RunUntilCancelled(importStarted, 0));
    auto* reader = new CProbeServer(kServerKindImageFileReader, "Reader", RunUntilCancelled(readStarted, -2));
    fManager.AddTask(importer);
    fManager.AddTask(reader);
    const int32_t imported = Submit(kServerKindImport, true), importing = Submit(kServerKindImport),
                  toImport = Submit(kServerKindImport);
    const int32_t read = Submit(kServerKindImageFileReader, true), reading = Submit(kServerKindImageFileReader),
                  toRead1 = Submit(kServerKindImageFileReader), toRead2 = Submit(kServerKindImageFileReader);
    fManager.Poll();
    importStarted.Wait();
    readStarted.Wait();

    EXPECT_EQ(fManager.CancelJobsOfKind(kServerKindImport, true), -1);
    EXPECT_EQ(Job(imported)->GetState(), kTaskDone);
    EXPECT_EQ(Job(importing)->GetState(), kTaskFailed);
    EXPECT_EQ(Job(importing)->GetResult(), kStatusJobCancelled);
    EXPECT_EQ(Job(toImport), nullptr);
    EXPECT_EQ(importer->fWithdrawn, std::vector<int32_t>{toImport});

    // Reads: the running one is cancelled, then every read that is not running goes.
    EXPECT_EQ(fManager.CancelReaderJobs(), 4);
    EXPECT_EQ(reader->fFinished, std::vector<int32_t>{reading});
    EXPECT_EQ(reader->fWithdrawn, (std::vector<int32_t>{read, reading, toRead1, toRead2}));
    EXPECT_TRUE(fManager.GetJobsOfKind(kServerKindImageFileReader, false).empty());
    EXPECT_EQ(fManager.CountEntries(false), 4);     // two servers and two imports
}

TEST_F(ThreadedManager, WaitForKindPollsUntilTheKindIsDone)
{
    auto* server = new CProbeServer(kServerKindProcessBuffer, "Buffer");
    fManager.AddTask(server);
    EXPECT_FALSE(fManager.WaitForKind(kServerKindProcessBuffer));
    const int32_t a = Submit(kServerKindProcessBuffer), b = Submit(kServerKindProcessBuffer);
    EXPECT_TRUE(fManager.WaitForKind(kServerKindProcessBuffer));
    EXPECT_EQ(Job(a)->GetState(), kTaskDone);
    EXPECT_EQ(Job(b)->GetState(), kTaskDone);
}

namespace {
// Takes the first message of the server's to-thread queue and puts it back; true when it is a
// quit. Only the manager's destructor posts one while a job runs.
bool QuitIsWaiting(CTask& server)
{
    CThreadMessage message;
    if (!server.ReceiveOnThread(message, false))
        return false;
    server.PostToThread(message);
    return message.GetType() == kMessageQuit;
}

void WaitForQuit(CTask& server)
{
    while (!QuitIsWaiting(server))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A server that leaves the stopping of its thread to the manager. Each job runs until the
// manager's quit arrives and then reads its job record; the destructor notes whether the thread
// had ended by then.
class CBareServer : public CTaskServer {
public:
    CBareServer(const char* name, std::atomic<int>& endedAtDestruction, std::vector<std::string>& jobsSeen,
                std::mutex& seenMutex)
        : CTaskServer(kServerKindSaveFromKv, name), fEndedAtDestruction(endedAtDestruction), fJobsSeen(jobsSeen),
          fSeenMutex(seenMutex)
    {
    }
    ~CBareServer() override { fEndedAtDestruction += fLoopEnded ? 1 : 0; }

    int32_t Run() override
    {
        const int32_t result = CTaskServer::Run();
        fLoopEnded = true;
        return result;
    }
    void RunTask() override
    {
        WaitForQuit(*this);
        {
            std::lock_guard<std::mutex> lock(fSeenMutex);
            fJobsSeen.push_back(GetCurrentJob()->GetName());
        }
        FinishJob(0);
    }

private:
    std::atomic<bool> fLoopEnded{false};
    std::atomic<int>& fEndedAtDestruction;
    std::vector<std::string>& fJobsSeen;
    std::mutex& fSeenMutex;
};
}   // namespace

// The quit that stops a server arrives while its job still runs and asks for cancels: the quit
// must survive those questions, or the server's thread would never end.
TEST(TaskManagerLifetime, QuitArrivingDuringAJobSurvivesItsCancelQueries)
{
    CTestCatalogue catalogue;
    bool cancelled = true, survived = false;    // written on the server's thread before it ends
    {
        CTaskManagerMac manager;
        manager.AddTask(new CProbeServer(kServerKindSaveFromKv, "Export", [&](CProbeServer& s, CTask*) {
            WaitForQuit(s);
            cancelled = s.Progress().IsCancelled();     // takes the quit off the queue
            survived = QuitIsWaiting(s);
            if (!survived) {
                CThreadMessage quit(kMessageQuit);      // so that the thread still ends
                s.PostToThread(quit);
            }
            return 0;
        }));
        manager.AddJob(new CTestContext(kServerKindSaveFromKv), "Export", false);
        manager.Poll();
    }
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(survived);
}

// The manager goes while jobs run, one of them on a server registered after the job. Every
// server's thread has ended before any server or job record is deleted, even for servers whose
// own destructors do not stop their threads.
TEST(TaskManagerLifetime, ThreadsEndBeforeServersAndJobsAreDeleted)
{
    CTestCatalogue catalogue;
    std::atomic<int> endedAtDestruction{0};
    std::vector<std::string> jobsSeen;
    std::mutex seenMutex;
    {
        CTaskManagerMac manager;
        manager.AddTask(new CBareServer("First", endedAtDestruction, jobsSeen, seenMutex));
        manager.AddJob(new CTestContext(kServerKindSaveFromKv), "early", false);
        manager.Poll();
        manager.AddJob(new CTestContext(kServerKindSaveFromKv), "late", false);   // bound to the busy one
        manager.AddTask(new CBareServer("Second", endedAtDestruction, jobsSeen, seenMutex));
        manager.Poll();
        EXPECT_EQ(manager.CountJobsInState(kTaskRunning, kServerKindSaveFromKv), 2);
    }
    EXPECT_EQ(endedAtDestruction, 2);
    std::sort(jobsSeen.begin(), jobsSeen.end());
    EXPECT_EQ(jobsSeen, (std::vector<std::string>{"early", "late"}));
}

TEST(TaskManagerMutexes, EachIndexGetsOneMutexWhoeverAsksFirst)
{
    CTaskManagerMac manager;
    for (int32_t index : {0, 3, 4}) {
        SCOPED_TRACE(index);
        CGate go;
        std::vector<CXMutex*> seen(8, nullptr);
        std::vector<std::thread> askers;
        for (size_t i = 0; i < seen.size(); ++i)
            askers.emplace_back([&, i] {
                go.Wait();
                seen[i] = manager.GetMutex(index);
            });
        go.Open();
        for (std::thread& asker : askers)
            asker.join();
        ASSERT_NE(seen[0], nullptr);
        for (CXMutex* mutex : seen)
            EXPECT_EQ(mutex, seen[0]);
        EXPECT_EQ(manager.GetMutex(index), seen[0]);
    }
    EXPECT_EQ(manager.GetMutex(5), nullptr);
    EXPECT_EQ(manager.GetMutex(-1), nullptr);
    EXPECT_FALSE(manager.LockMutex(5, true));
    manager.UnlockMutex(5);

    const auto takenElsewhere = [&manager] {
        return std::async(std::launch::async, [&manager] {
                   const bool taken = manager.LockMutex(CTaskManager::kMutexSharedDocuments, false);
                   if (taken)
                       manager.UnlockMutex(CTaskManager::kMutexSharedDocuments);
                   return taken;
               }).get();
    };
    EXPECT_TRUE(manager.LockMutex(CTaskManager::kMutexSharedDocuments, true));
    EXPECT_FALSE(takenElsewhere());
    manager.UnlockMutex(CTaskManager::kMutexSharedDocuments);
    EXPECT_TRUE(takenElsewhere());
}
