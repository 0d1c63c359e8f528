// The dispatcher's rules, step by step: the test plays every server's thread.
#include "TaskTestSupport.h"
#include "TwoProcessorScope.h"
#include "UDebugManager.h"
#include "UResultCodes.h"
#include "USystemHelpers.h"
#include "UTaskManager.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace {
// Fixture for a manager whose messages the test handles itself: TakeRunMessage takes a start from
// a server's queue, SendFinished posts the answer, and Poll lets the manager act on it. The
// catalogue is declared before the manager, so it is built first and destroyed last.
class ManualManager : public testing::Test {
protected:
    // The manager owns the server once AddTask has given it an id; the returned pointer is only
    // for looking into the probe. EXPECT is used because a fatal assertion cannot stand in a
    // function that returns a value.
    CProbeServer* AddServer(int32_t kind)
    {
        auto* server = new CProbeServer(kind, "Probe");
        EXPECT_NE(fManager.AddTask(server), 0);
        return server;
    }
    // Returns the job's id, or 0 when the manager refuses it, for instance because it has no
    // server of the kind. With finishedAtOnce the job is entered as done and never goes to a
    // server's thread.
    int32_t Submit(int32_t kind, bool internal = false, bool finishedAtOnce = false)
    {
        return fManager.AddJob(new CTestContext(kind, internal), "Job", finishedAtOnce);
    }
    // Looks the id up again at each call, so it gives null once the job is removed instead of a
    // stale pointer.
    CTask* Job(int32_t id) { return fManager.FindTask(id); }

    CTestCatalogue fCatalogue;
    CManualTaskManager fManager;
};

// A user interface whose question lets the test act while it is open, as the poll timer does
// during a modal question.
class CAskingInterface : public CUserInterfaceHeadless {
public:
    CAskingInterface(bool answer, std::function<void()> whileAsking)
        : CUserInterfaceHeadless(answer), fWhileAsking(std::move(whileAsking))
    {
    }
    // The callback runs before the base class gives its answer, so it finds the manager in the
    // state it has while the question is open.
    bool Confirm(const std::string& question) override
    {
        if (fWhileAsking)
            fWhileAsking();
        return CUserInterfaceHeadless::Confirm(question);
    }
    std::function<void()> fWhileAsking;
};

// Sets the global user interface for one scope. The destructor sets it to null and not to the
// earlier value, so two of these cannot be nested. The interface is not owned: declare it first,
// so that the global is cleared before it goes.
class CInstalledInterface {
public:
    explicit CInstalledInterface(CUserInterface* ui) { gUserInterface = ui; }
    ~CInstalledInterface() { gUserInterface = nullptr; }
};
}   // namespace

// At submission a, c and d are bound to reader1, the first idle server of their kind, because
// nothing has started yet. The poll then starts a on reader1, finds it busy for c and moves c to
// reader2; d finds no idle reader and waits.
TEST_F(ManualManager, PollStartsPendingJobsInOrderOnIdleServersOfTheirKind)
{
    CProbeServer* reader1 = AddServer(kServerKindImageFileReader);
    CProbeServer* exporter = AddServer(kServerKindSaveFromKv);
    CProbeServer* reader2 = AddServer(kServerKindImageFileReader);
    const int32_t a = Submit(kServerKindImageFileReader), b = Submit(kServerKindSaveFromKv),
                  c = Submit(kServerKindImageFileReader), d = Submit(kServerKindImageFileReader);
    EXPECT_EQ(reader1->fQueued, (std::vector<int32_t>{a, c, d}));   // all idle at submission
    EXPECT_EQ(exporter->fQueued, std::vector<int32_t>{b});

    EXPECT_FALSE(fManager.Poll());              // starting jobs delivers nothing
    EXPECT_EQ(TakeRunMessage(reader1), Job(a));
    EXPECT_EQ(TakeRunMessage(exporter), Job(b));
    EXPECT_EQ(TakeRunMessage(reader2), Job(c));
    EXPECT_EQ(Job(c)->GetServer(), reader2);    // moved at dispatch
    EXPECT_EQ(Job(d)->GetState(), kTaskPending);
    EXPECT_EQ(reader1->GetState(), kTaskRunning);
    // A year of 0 marks a time that was not set, so this shows that the start was stamped.
    EXPECT_NE(Job(a)->GetStarted().GetYear(), 0);

    // A server set idle in the first pass takes the next job in the second pass of that poll.
    SendFinished(reader2, 0);
    EXPECT_TRUE(fManager.Poll());
    EXPECT_EQ(Job(c)->GetState(), kTaskDone);
    EXPECT_NE(Job(c)->GetEnded().GetYear(), 0);
    EXPECT_EQ(reader2->fFinished, std::vector<int32_t>{c});
    EXPECT_EQ(TakeRunMessage(reader2), Job(d));
    // reader1 is still running a, so no second run message may be in its queue.
    EXPECT_EQ(TakeRunMessage(reader1), nullptr);
}

// The binding made at submission is provisional. While a server of the kind is idle it goes to
// that one, and with both busy it goes to the later one here; at dispatch the job moves to
// whichever server is free.
TEST_F(ManualManager, BindingFollowsTheServersThatAreIdle)
{
    EXPECT_EQ(Submit(kServerKindImport), 0);            // no server of the kind: refused
    EXPECT_EQ(Submit(0), 0);                            // kind 0 names no server, only jobs
    CProbeServer* first = AddServer(kServerKindImport);
    EXPECT_EQ(first->GetId(), 3);                        // the refused jobs used ids 1 and 2
    // Refused again now that a server exists, so the refusal does not depend on the manager being
    // empty.
    EXPECT_EQ(Submit(0), 0);

    CProbeServer* second = AddServer(kServerKindImport);
    const int32_t x = Submit(kServerKindImport), y = Submit(kServerKindImport);
    fManager.Poll();
    // Empties both queues, so that the run message taken from the first server further down can
    // only be the one for z.
    TakeRunMessage(first);
    TakeRunMessage(second);

    // Submitted while both are busy: bound to the later one; the earlier one frees up first.
    const int32_t z = Submit(kServerKindImport);
    EXPECT_EQ(Job(z)->GetServer(), second);
    EXPECT_EQ(second->fQueued.back(), z);
    fManager.Poll();
    EXPECT_EQ(Job(z)->GetState(), kTaskPending);        // every server of the kind is busy
    SendFinished(first, 0);
    EXPECT_TRUE(fManager.Poll());
    EXPECT_EQ(second->fChecked.back(), z);              // the check is asked of the bound server
    EXPECT_EQ(TakeRunMessage(first), Job(z));
    EXPECT_EQ(Job(z)->GetServer(), first);
    EXPECT_EQ(Job(x)->GetState(), kTaskDone);
    EXPECT_EQ(Job(y)->GetState(), kTaskRunning);
}

// The check is made inside Poll, before anything is posted. A job that fails it ends there: no run
// message, no call of FinishTask and no end time. Poll answers false because it delivered no
// message, and the server stays free for the next job.
TEST_F(ManualManager, JobWhoseCheckFailsNeverStarts)
{
    CProbeServer* server = AddServer(kServerKindSaveFromKv);
    // 0x8005 is 32773 unsigned; as a 16-bit signed value it is 32773 - 65536 = -32763, and
    // widening it to 32 bits must keep that sign.
    server->fCheckAnswer = int16_t(0x8005);
    const int32_t failed = Submit(kServerKindSaveFromKv);
    EXPECT_FALSE(fManager.Poll());
    EXPECT_EQ(Job(failed)->GetState(), kTaskFailed);
    EXPECT_EQ(Job(failed)->GetResult(), -32763);        // the 16-bit answer, sign-extended
    EXPECT_EQ(Job(failed)->GetEnded().GetYear(), 0);
    // For a server, kTaskPending means idle.
    EXPECT_EQ(server->GetState(), kTaskPending);
    EXPECT_EQ(TakeRunMessage(server), nullptr);
    EXPECT_TRUE(server->fFinished.empty());

    server->fCheckAnswer = 0;
    const int32_t passed = Submit(kServerKindSaveFromKv);
    fManager.Poll();
    EXPECT_EQ(TakeRunMessage(server), Job(passed));
}

// What the pump makes of the messages of one running job.
TEST_F(ManualManager, PumpAppliesMessagesByTheirRules)
{
    // One message as the server's thread would post it. The payload is the progress for
    // kMessageProgress, and a result code for kMessageText and kMessageRun.
    struct sStep {
        int32_t fType;
        int64_t fPayload;
        const char* fText;
    };
    // Each case posts its steps to a job that is already running, polls once and compares the job
    // with the expected values.
    const struct {
        const char* fWhat;
        std::vector<sStep> fSteps;
        int32_t fState;
        // Comes from a text's payload or from a run payload that is not 0. After a text with 7, a
        // run payload of 0 leaves 7 in place; a run payload of -3 gives -3.
        int32_t fResult;
        const char* fStatusText;
        // Counts the calls that reached the server, not the messages: 2500, 2500, 5000 makes two.
        size_t fProgressCalls;
        bool fEnded;
    } cases[] = {
        {"progress only", {{kMessageProgress, 2500, nullptr}}, kTaskRunning, 0, "", 1, false},
        {"the same fraction twice reaches the server once",
         {{kMessageProgress, 2500, nullptr}, {kMessageProgress, 2500, nullptr}, {kMessageProgress, 5000, nullptr}},
         kTaskRunning, 0, "", 2, false},
        {"a status text sets text and result", {{kMessageText, 7, "Reading"}}, kTaskRunning, 7, "Reading", 0, false},
        {"a status without text keeps the text",
         {{kMessageText, 7, "Reading"}, {kMessageText, 9, nullptr}}, kTaskRunning, 9, "Reading", 0, false},
        {"success keeps the last result", {{kMessageText, 7, "Reading"}, {kMessageRun, 0, nullptr}},
         kTaskDone, 7, "Reading", 0, true},
        {"a failure code becomes the result", {{kMessageRun, -3, nullptr}}, kTaskFailed, -3, "", 0, true},
        {"other types are consumed", {{kMessageRect, 0, nullptr}, {kMessageQuit, 0, nullptr}},
         kTaskRunning, 0, "", 0, false},
        {"messages after the finish wait for the next job",
         {{kMessageRun, 0, nullptr}, {kMessageText, 4, "later"}}, kTaskDone, 0, "", 0, true},
    };
    CProbeServer* server = AddServer(kServerKindImageFileReader);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const int32_t id = Submit(kServerKindImageFileReader);
        fManager.Poll();
        ASSERT_EQ(TakeRunMessage(server), Job(id));
        // The server is shared by the cases, so without this the count below would include calls
        // from earlier ones.
        server->fProgressSeen.clear();
        for (const sStep& step : c.fSteps) {
            CThreadMessage message(step.fType);
            message.SetPayload(step.fPayload);
            message.SetText(step.fText);
            server->PostFromThread(message);
        }
        // True even where messages are merely consumed, since the answer tells that something was
        // delivered and not that the job changed.
        EXPECT_TRUE(fManager.Poll());
        EXPECT_EQ(Job(id)->GetState(), c.fState);
        EXPECT_EQ(Job(id)->GetResult(), c.fResult);
        EXPECT_EQ(Job(id)->GetStatusText(), c.fStatusText);
        EXPECT_EQ(server->fProgressSeen.size(), c.fProgressCalls);
        EXPECT_EQ(Job(id)->GetEnded().GetYear() != 0, c.fEnded);
        // Leave the server idle with an empty queue for the next case.
        if (Job(id)->GetState() == kTaskRunning) {
            // RemoveJob refuses a running job, so a case that left it running has to finish it
            // first.
            SendFinished(server, 0);
            fManager.Poll();
        }
        EXPECT_EQ(fManager.RemoveJob(id), 0);
        // Takes out what was posted behind a finish, such as the text in the last case, which
        // would otherwise reach the next job run on this server. The receive does not wait, so the
        // loop ends as soon as the queue is empty.
        CThreadMessage rest;
        while (server->ReceiveFromThread(rest, false)) {
        }
        EXPECT_FALSE(fManager.Poll());          // nothing delivered: the answer is false
    }
}

// When the question opens, a finish is queued and a second job is waiting, so a poll that did any
// work would change one of the two states checked below.
TEST_F(ManualManager, DisabledPollingLeavesEverythingWhereItIs)
{
    CProbeServer* server = AddServer(kServerKindSaveFromKv);
    const int32_t running = Submit(kServerKindSaveFromKv);
    fManager.Poll();
    TakeRunMessage(server);
    const int32_t waiting = Submit(kServerKindSaveFromKv);
    SendFinished(server, 0);

    // The question of a quit keeps polling off while it is open.
    CAskingInterface ui(false, [&] {
        EXPECT_FALSE(fManager.IsPollingEnabled());
        EXPECT_FALSE(fManager.Poll());
    });
    CInstalledInterface installed(&ui);
    // Opens the question, which runs the callback above, gets false as its answer and switches
    // polling on again.
    EXPECT_FALSE(fManager.ConfirmQuit());
    EXPECT_EQ(Job(running)->GetState(), kTaskRunning);  // its finish still waits in the queue
    EXPECT_EQ(Job(waiting)->GetState(), kTaskPending);
    EXPECT_TRUE(fManager.IsPollingEnabled());
    // This one poll does both steps that were held back: it delivers the finish and then starts
    // the waiting job on the freed server.
    EXPECT_TRUE(fManager.Poll());
    EXPECT_EQ(Job(running)->GetState(), kTaskDone);
    EXPECT_EQ(TakeRunMessage(server), Job(waiting));
}

// Nothing starts or finishes while polling is off, so the waits give up instead of spinning.
TEST_F(ManualManager, WaitsEndWhenPollingIsOff)
{
    AddServer(kServerKindImport);
    // There is no job to cancel yet, so what matters here is that polling is off afterwards. A job
    // can still be added, but nothing will start it.
    fManager.CancelAll();
    const int32_t id = Submit(kServerKindImport);
    EXPECT_FALSE(fManager.WaitForJob(id, true));
    EXPECT_FALSE(fManager.WaitForKind(kServerKindImport));
    EXPECT_EQ(Job(id)->GetState(), kTaskPending);
}

// With a single server the first job runs and the second stays pending. CancelPending acts only on
// a pending job and Cancel only on a running one, so each call made on the wrong state must leave
// its job as it was.
TEST_F(ManualManager, PendingJobIsWithdrawnOnlyWhilePending)
{
    CProbeServer* server = AddServer(kServerKindProcessSixShot);
    const int32_t running = Submit(kServerKindProcessSixShot), pending = Submit(kServerKindProcessSixShot);
    fManager.Poll();
    Job(running)->CancelPending();
    Job(running)->Cancel(false);                        // nothing for a job that is not running:
    Job(pending)->Cancel(true);                         // this would otherwise wait for ever
    EXPECT_EQ(Job(pending)->GetState(), kTaskPending);
    Job(pending)->CancelPending();
    EXPECT_EQ(Job(running)->GetState(), kTaskRunning);
    EXPECT_EQ(Job(pending)->GetState(), kTaskFailed);
    EXPECT_EQ(Job(pending)->GetStatusText(), "Cancelled");
    // The withdrawal is reported to the server the job was bound to, although the job never
    // started; the running job is not reported.
    EXPECT_EQ(server->fWithdrawn, std::vector<int32_t>{pending});
}

// Goes from a 3 x 1 image to a 1 x 1 image and back, so neither the bytes nor the sizes of the
// previous image may survive a new one.
TEST(Task, ThumbnailTakesEachNewImageWhateverItsSize)
{
    CTask job(new CTestContext(kServerKindSaveFromKv), 0);
    // Three bytes per pixel: 3 * 3 * 1 = 9 bytes for the wide image and 3 for the single pixel.
    const std::vector<uint8_t> wide(3 * 3 * 1, 7), small(3, 9);
    job.SetThumbnail(3, 1, wide.data());
    job.SetThumbnail(1, 1, small.data());
    EXPECT_EQ(job.GetThumbnail(), small);
    EXPECT_EQ(job.GetThumbnailWidth(), 1);
    job.SetThumbnail(3, 1, wide.data());
    EXPECT_EQ(job.GetThumbnail(), wide);
    EXPECT_EQ(job.GetThumbnailHeight(), 1);
    EXPECT_FALSE(job.ProcessMessages());                // pending: nothing to take, no queues
}

// Only imports and exports that are not internal count as the user's work. The read and the
// internal export therefore weigh 0 together, ConfirmQuit goes ahead without a question, and both
// jobs end as failed.
TEST_F(ManualManager, QuitAsksOnlyAboutTheUsersImportsAndExports)
{
    // Would answer no if it were asked, so a true from ConfirmQuit also shows that no question was
    // put.
    CUserInterfaceHeadless ui(false);
    CInstalledInterface installed(&ui);
    AddServer(kServerKindImageFileReader);
    AddServer(kServerKindSaveFromKv);

    // Internal work and reads: quitting needs no question, and what is left is cancelled.
    const int32_t read = Submit(kServerKindImageFileReader);
    const int32_t internal = Submit(kServerKindSaveFromKv, true);
    EXPECT_EQ(fManager.GetVisibleWeight(kVisibleUserWork), 0);
    std::string key = "AllTasks";
    gDebugManager->SetKey(key, false, 1);           // ... unless every job is to count
    // Each job has a weight of 1 unless it is set, so the read and the internal export make 2.
    EXPECT_EQ(fManager.GetVisibleWeight(kVisibleUserWork), 2);
    // Taken away at once, so that the quit below runs under the normal rule.
    gDebugManager->RemoveKey(key, false);
    EXPECT_TRUE(fManager.ConfirmQuit());
    EXPECT_TRUE(ui.GetQuestions().empty());
    EXPECT_EQ(Job(read)->GetState(), kTaskFailed);
    EXPECT_EQ(Job(internal)->GetState(), kTaskFailed);
    EXPECT_FALSE(fManager.IsPollingEnabled());
}

// One job runs and one is pending, since there is one server. A refused quit must touch neither; a
// confirmed one has to wait for the answer of the first and withdraw the second.
TEST_F(ManualManager, RefusedQuitLeavesTheJobsAndConfirmedQuitCancelsThem)
{
    CUserInterfaceHeadless ui(false);
    CInstalledInterface installed(&ui);
    CProbeServer* exporter = AddServer(kServerKindSaveFromKv);
    const int32_t first = Submit(kServerKindSaveFromKv), second = Submit(kServerKindSaveFromKv);
    fManager.Poll();
    TakeRunMessage(exporter);

    ui.AddAnswer(false);
    EXPECT_FALSE(fManager.ConfirmQuit());
    ASSERT_EQ(ui.GetQuestions().size(), 1u);
    EXPECT_EQ(ui.GetQuestions()[0], CTestCatalogue::kTexts.at("Alert#20"));
    EXPECT_EQ(Job(first)->GetState(), kTaskRunning);
    EXPECT_EQ(Job(second)->GetState(), kTaskPending);
    EXPECT_TRUE(exporter->fWithdrawn.empty());

    ui.AddAnswer(true);
    // Posted before the call because ConfirmQuit waits for the running job, and no thread is there
    // to answer while it does.
    SendFinished(exporter, -2);                     // what the running job answers to the cancel
    EXPECT_TRUE(fManager.ConfirmQuit());
    EXPECT_EQ(ui.GetQuestions().size(), 2u);
    EXPECT_EQ(Job(first)->GetState(), kTaskFailed);
    EXPECT_EQ(Job(first)->GetResult(), -2);
    EXPECT_EQ(Job(second)->GetState(), kTaskFailed);
    // Only the job that never started is withdrawn; the running one ends through its own finish
    // message, with the result it carried.
    EXPECT_EQ(exporter->fWithdrawn, std::vector<int32_t>{second});
    EXPECT_FALSE(fManager.IsPollingEnabled());
}

// Sets up one job in each state: one is entered as done, one is started, and one stays pending
// because the only server is busy.
TEST_F(ManualManager, RemoveCancelAndWaitAnswerByState)
{
    CProbeServer* server = AddServer(kServerKindImport);
    const int32_t finished = Submit(kServerKindImport, false, true);
    const int32_t running = Submit(kServerKindImport);
    const int32_t pending = Submit(kServerKindImport);
    EXPECT_EQ(Job(finished)->GetState(), kTaskDone);
    // A job entered as done is never dispatched, so its start time is simply the time it was
    // created.
    EXPECT_TRUE(Job(finished)->GetStarted() == Job(finished)->GetCreated());
    fManager.Poll();
    EXPECT_EQ(TakeRunMessage(server), Job(running));

    EXPECT_EQ(fManager.RemoveJob(running), kErrJobRunning);
    EXPECT_NE(Job(running), nullptr);
    EXPECT_EQ(fManager.RemoveJob(999), kErrNoSuchJob);
    EXPECT_EQ(fManager.RemoveJob(server->GetId()), kErrNoSuchJob);     // a server is no job
    // Only a running job can be cancelled this way. A done or pending one gives -1 and keeps its
    // state, so the pending job can still be removed below.
    EXPECT_EQ(fManager.CancelTask(finished, false), -1);
    EXPECT_EQ(fManager.CancelTask(pending, false), -1);
    EXPECT_EQ(Job(finished)->GetState(), kTaskDone);
    // With false as the second argument the call does not wait; it only tells whether the job is
    // over.
    EXPECT_FALSE(fManager.WaitForJob(pending, false));
    EXPECT_FALSE(fManager.WaitForJob(running, false));
    EXPECT_TRUE(fManager.WaitForJob(finished, false));
    // An id that does not exist counts as over, so the call returns true even though it was
    // allowed to wait.
    EXPECT_TRUE(fManager.WaitForJob(999, true));

    EXPECT_EQ(fManager.RemoveJob(finished), 0);
    EXPECT_EQ(fManager.RemoveJob(pending), 0);
    // Removal is reported to the server for the done job as well as for the pending one, in the
    // order of the calls.
    EXPECT_EQ(server->fWithdrawn, (std::vector<int32_t>{finished, pending}));
    EXPECT_EQ(Job(finished), nullptr);
    EXPECT_EQ(fManager.CountEntries(false), 2);     // the server and the running job
}

// A cancel that the job never looked at stays in the server's queue. The next start finds it,
// answers it, and waits for the following poll.
TEST_F(ManualManager, StaleCancelHoldsTheNextJobForOnePoll)
{
    CProbeServer* server = AddServer(kServerKindProcessCrop);
    const int32_t first = Submit(kServerKindProcessCrop), next = Submit(kServerKindProcessCrop);
    fManager.Poll();
    EXPECT_EQ(TakeRunMessage(server), Job(first));
    EXPECT_EQ(fManager.CancelTask(first, false), 0);
    // CancelTask sets the result and the text itself, before the server has looked at the message.
    EXPECT_EQ(Job(first)->GetResult(), kStatusJobCancelled);
    EXPECT_EQ(Job(first)->GetStatusText(), "Cancelled");

    SendFinished(server, 0);                        // finished without seeing the cancel
    // The same poll finishes the first job and then tries to start the next, which is where the
    // old cancel is found.
    EXPECT_TRUE(fManager.Poll());
    EXPECT_EQ(Job(first)->GetState(), kTaskDone);
    // The finish carried 0, and success keeps the last result, so the job is done but still shows
    // the cancelled status.
    EXPECT_EQ(Job(first)->GetResult(), kStatusJobCancelled);
    EXPECT_EQ(Job(next)->GetState(), kTaskPending);
    EXPECT_EQ(Job(next)->GetServer(), server);
    // The start time is already stamped by the attempt, so it alone does not prove that a job is
    // running.
    EXPECT_NE(Job(next)->GetStarted().GetYear(), 0);
    EXPECT_EQ(TakeRunMessage(server), nullptr);     // the cancel was taken, nothing posted

    CThreadMessage echo;
    // Takes the answer to the old cancel off the queue, so that it does not reach the next job as
    // one of its own messages.
    ASSERT_TRUE(server->ReceiveFromThread(echo, false));
    EXPECT_EQ(echo.GetType(), kMessageCancel);
    EXPECT_STREQ(echo.GetText(), "Cancelled");

    // The cancel is gone from the queue, so this attempt posts the run message.
    fManager.Poll();
    EXPECT_EQ(TakeRunMessage(server), Job(next));
}

// Follows one user import, one internal import and one read through the weights, the listing and
// the pause.
TEST_F(ManualManager, HeldAndVisibleJobs)
{
    AddServer(kServerKindImport);
    AddServer(kServerKindImageFileReader);
    const int32_t visible = Submit(kServerKindImport), internal = Submit(kServerKindImport, true),
                  read = Submit(kServerKindImageFileReader);
    // The other two jobs keep a weight of 1. The user's work is therefore 12, the imports with the
    // internal one 12 + 1 = 13, and any job 12 + 1 + 1 = 14.
    Job(visible)->SetWeight(12);
    EXPECT_EQ(fManager.GetVisibleWeight(kVisibleUserWork), 12);
    EXPECT_EQ(fManager.GetVisibleWeight(kVisibleImports), 13);
    EXPECT_EQ(fManager.GetVisibleWeight(kVisibleExports), 0);
    EXPECT_EQ(fManager.GetVisibleWeight(kVisibleAnyJob), 14);
    // With true, only the user's visible jobs are listed, so the two servers, the internal import
    // and the read drop out.
    EXPECT_EQ(fManager.CountEntries(true), 1);
    EXPECT_EQ(fManager.GetEntryAt(0, true), Job(visible));
    EXPECT_EQ(fManager.GetEntryAt(1, true), nullptr);
    // Servers and jobs share one list in the order they were added: the servers are at 0 and 1,
    // the jobs at 2 to 4.
    EXPECT_EQ(fManager.GetEntryAt(4, false), Job(read));
    EXPECT_EQ(fManager.GetEntryAt(5, false), nullptr);

    // A pause holds back only the user's visible work. The internal import and the read still
    // start.
    fManager.SetPaused(true);
    fManager.Poll();
    EXPECT_EQ(Job(visible)->GetState(), kTaskPending);  // held
    EXPECT_EQ(Job(internal)->GetState(), kTaskRunning);
    EXPECT_EQ(Job(read)->GetState(), kTaskRunning);
    // Pending and running jobs both count as active: the held import and the internal one make 2.
    EXPECT_EQ(fManager.CountActiveJobs(kServerKindImport), 2);
    EXPECT_EQ(fManager.CountJobsInState(kTaskPending, kServerKindImport), 1);
}

// AddTask prepares the server before it tries the start. After a failed start the id and the queue
// remain, but the server is not in the list and still belongs to the caller, here the unique_ptr.
TEST_F(ManualManager, ThreadObjectThatDoesNotStartStaysWithTheCaller)
{
    fManager.fStartAnswer = -1;
    auto server = std::make_unique<CProbeServer>(kServerKindImport, "Unstarted");
    EXPECT_EQ(fManager.AddTask(server.get()), 0);
    EXPECT_EQ(server->GetId(), 1);
    EXPECT_NE(server->GetToThreadQueue(), nullptr);
    EXPECT_EQ(fManager.CountEntries(false), 0);
    // No server of this kind was entered, so the job is refused.
    EXPECT_EQ(Submit(kServerKindImport), 0);
}   // deleting it must not wait for a thread that never ran

// The qualified names call the base class versions directly, whatever the derived manager
// overrides.
TEST(TaskManager, BaseManagerHasNoDelayedActions)
{
    CManualTaskManager manager;
    EXPECT_EQ(manager.CTaskManager::AddDelayedAction(10, false, nullptr, nullptr), 0);
    EXPECT_EQ(manager.CTaskManager::CancelDelayedAction(1), kErrNoDelayedActions);
    EXPECT_EQ(manager.CTaskManager::GetProcessorCount(), 1);
}

TEST(TaskManager, ProcessorCountIsThePhysicalCoresWeMayUse)
{
    CTaskManagerMac manager;
    const int16_t count = manager.GetProcessorCount();
    EXPECT_GE(count, 1);
    // hardware_concurrency counts logical processors, which cannot be fewer than the cores, and
    // may return 0 when the number is unknown; hence the lower limit of 1.
    EXPECT_LE(unsigned(count), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(TaskManager, ProcessorCountFollowsTheAffinityMask)
{
    // Comes before the manager, so that the mask is in force by the time the manager counts.
    CTwoProcessorScope two;
    if (!two.IsActive())
        GTEST_SKIP() << "fewer than three processors: a two-processor mask changes nothing here";
    CTaskManagerMac manager;
    // The two processors left may be two threads of one core, so 1 is as valid an answer as 2.
    EXPECT_GE(manager.GetProcessorCount(), 1);
    EXPECT_LE(manager.GetProcessorCount(), 2);
    EXPECT_EQ(manager.GetProcessorCount(), GetUsableProcessorCount());
}
