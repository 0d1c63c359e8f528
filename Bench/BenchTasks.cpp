// The task manager's poll, which runs on every tick of the main thread while finished jobs pile
// up in the registry, the round trip of one job through a server thread, and the turnaround of
// jobs through the capture flow as the main loop drives it.
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlow.h"
#include "UCaptureFlowMacNG.h"
#include "UImageDataMacNG.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <semaphore>
#include <vector>

namespace {
class CQuickServer : public CTaskServer {
public:
    CQuickServer() : CTaskServer(kServerKindImageFileReader, "Quick") {}
    ~CQuickServer() override { StopThread(); }
    void RunTask() override { FinishJob(0); }
};

std::binary_semaphore gFinished(0);

void SignalFinished(void*)
{
    gFinished.release();
}
}   // namespace

static void BM_PollOverFinishedJobs(benchmark::State& state)
{
    CTaskManagerMac manager;
    manager.AddTask(new CQuickServer);
    for (int64_t i = 0; i < state.range(0); ++i)
        manager.AddJob(new CTaskContext(kServerKindImageFileReader), "Read", true);
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.Poll());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PollOverFinishedJobs)->Arg(10000);

// Submission, dispatch, the server thread's run and finish, the finished callback, collection
// by the next poll, and removal.
static void BM_JobRoundTrip(benchmark::State& state)
{
    CTaskManagerMac manager;
    manager.AddTask(new CQuickServer);
    manager.SetFinishedCallback(SignalFinished, nullptr);
    for (auto _ : state) {
        const int32_t id = manager.AddJob(new CTaskContext(kServerKindImageFileReader), "Read", false);
        manager.Poll();
        gFinished.acquire();
        manager.Poll();
        manager.RemoveJob(id);
    }
}
BENCHMARK(BM_JobRoundTrip)->UseRealTime();

namespace {
// The main loop's wake-up: the finished callback of a job, or the next tick of 0.3 s.
struct sMainLoop {
    std::mutex fLock;
    std::condition_variable fWake;
    bool fEnded = false;
    static void JobEnded(void* loop)
    {
        auto* l = static_cast<sMainLoop*>(loop);
        {
            std::lock_guard<std::mutex> guard(l->fLock);
            l->fEnded = true;
        }
        l->fWake.notify_all();
    }
    void WaitForTick()
    {
        std::unique_lock<std::mutex> guard(fLock);
        fWake.wait_for(guard, std::chrono::milliseconds(300), [this] { return fEnded; });
        fEnded = false;
    }
};

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}   // namespace

// 10,000 empty jobs, one after the other: submitted with the flow's SubmitJob and driven by its
// Poll as the main loop does (a tick of 0.3 s, woken at once by the finished callback), each
// removed once a poll has seen it end; against the task manager's own round trip of the same
// jobs (AddJob, Poll, the finished callback, Poll, RemoveJob) in alternating rounds of the same
// run. The ratio is the median of the rounds' ratios.
static void BM_FlowJobTurnaround(benchmark::State& state)
{
    constexpr int32_t kJobs = 10000;
    CTaskManagerMac manager;
    manager.AddTask(new CQuickServer);
    sMainLoop loop;
    CCaptureFlow flow(&manager);
    std::vector<double> ratios, overheads;
    double flowSeconds = 0, managerSeconds = 0;
    for (auto _ : state) {
        manager.SetFinishedCallback(SignalFinished, nullptr);
        auto start = std::chrono::steady_clock::now();
        for (int32_t i = 0; i < kJobs; ++i) {
            const int32_t id = manager.AddJob(new CTaskContext(kServerKindImageFileReader), "Read", false);
            manager.Poll();
            gFinished.acquire();
            manager.Poll();
            manager.RemoveJob(id);
        }
        managerSeconds = Seconds(start);

        manager.SetFinishedCallback(&sMainLoop::JobEnded, &loop);
        start = std::chrono::steady_clock::now();
        for (int32_t i = 0; i < kJobs; ++i) {
            const int32_t id = flow.SubmitJob(new CTaskContext(kServerKindImageFileReader), "Read", 0, false);
            for (;;) {
                flow.Poll();
                const CTask* job = manager.FindTask(id);
                if (!job || job->GetState() >= kTaskDone)
                    break;
                loop.WaitForTick();
            }
            manager.RemoveJob(id);
        }
        flowSeconds = Seconds(start);
        ratios.push_back(flowSeconds / managerSeconds);
        overheads.push_back((flowSeconds - managerSeconds) / kJobs * 1e6);
    }
    manager.SetFinishedCallback(nullptr, nullptr);
    std::sort(ratios.begin(), ratios.end());
    std::sort(overheads.begin(), overheads.end());
    const double ratio = ratios[ratios.size() / 2];
    const double overhead = overheads[overheads.size() / 2];
    state.counters["ratio"] = ratio;
    state.counters["overhead_us"] = overhead;
    state.counters["flow_us_per_job"] = flowSeconds / kJobs * 1e6;
    state.counters["manager_us_per_job"] = managerSeconds / kJobs * 1e6;
    std::printf("Job turnaround through the flow: %.2f us a job against %.2f us through the task manager alone, "
                "ratio %.3f (goal at most 1.2), %.2f us of overhead a job\n",
                flowSeconds / kJobs * 1e6, managerSeconds / kJobs * 1e6, ratio, overhead);
}
BENCHMARK(BM_FlowJobTurnaround)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the tools' start-up pays for the flow: the application's flow over a camera without a
// device is made (the task manager, 3 + 3P job servers with their threads, the caches) and
// ended (every thread stopped).
static void BM_FlowStartAndEnd(benchmark::State& state)
{
    CCameraProxyDirect proxy(new CCameraMac(nullptr, nullptr, nullptr), nullptr, nullptr, 0);
    CImageDataMacNG imageData;
    CThumbnailHandlerMacNG browser;
    int64_t threads = 0;
    for (auto _ : state) {
        CCaptureFlowMacNG flow(nullptr, nullptr, nullptr, nullptr, nullptr, &imageData, nullptr, &proxy, &browser);
        threads = flow.GetTaskManager()->CountEntries(false);
    }
    state.counters["servers"] = double(threads);
}
BENCHMARK(BM_FlowStartAndEnd)->UseRealTime()->Unit(benchmark::kMillisecond);
