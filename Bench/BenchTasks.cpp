// The task manager's poll, which runs on every tick of the main thread while finished jobs pile
// up in the registry, and the round trip of one job through a server thread.
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServer.h"

#include <benchmark/benchmark.h>

#include <semaphore>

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
