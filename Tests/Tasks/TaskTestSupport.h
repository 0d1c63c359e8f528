#pragma once
// Servers, managers and a catalogue for the task tests.
//
// CManualTaskManager starts no threads: the test plays each server's thread itself, taking run
// messages from the to-thread queue and posting answers on the from-thread queue, so that every
// step of the protocol happens exactly when the test says. CTaskManagerMac with CProbeServer
// runs real server threads whose job body the test gives.
#include "TestMessageFactory.h"
#include "UProgress.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServer.h"
#include "UThreadMessage.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Holds "TaskMessage#3" and "Alert#20" in its English table.
class CTestCatalogue : public CTestMessageFactory {
public:
    CTestCatalogue()
    {
        for (const auto& [key, text] : kTexts)
            AddText(key, text);
    }

    inline static const std::map<std::string, std::string> kTexts = {
        {"TaskMessage#3", "Cancelled"},
        {"Alert#20", "Imports or exports are still running. Quit anyway?"},
    };
};

class CTestContext : public CTaskContext {
public:
    explicit CTestContext(int32_t kind, bool internal = false) : CTaskContext(kind) { SetInternal(internal); }
};

// A server that records what the main thread tells it. With a body, its thread runs the body
// for each job and finishes the job with the body's answer.
class CProbeServer : public CTaskServer {
public:
    using tBody = std::function<int32_t(CProbeServer& server, CTask* job)>;

    CProbeServer(int32_t kind, const char* name, tBody body = nullptr)
        : CTaskServer(kind, name), fBody(std::move(body)), fProgress(this)
    {
    }

    void RunTask() override { FinishJob(fBody ? fBody(*this, GetCurrentJob()) : 0); }
    void FinishTask(CTask* job) override { fFinished.push_back(job->GetId()); }
    int16_t CheckJob(CTask* job) override
    {
        fChecked.push_back(job->GetId());
        return fCheckAnswer;
    }
    void JobQueued(CTask* job, bool finishedAtOnce) override { fQueued.push_back(job->GetId()); }
    void CancelJob(CTask* job) override { fWithdrawn.push_back(job->GetId()); }
    void OnProgress(float fraction) override { fProgressSeen.push_back(fraction); }

    // The server thread's progress, bound to the server.
    CProgressBackground& Progress() { return fProgress; }

    // Main thread only.
    std::vector<int32_t> fFinished, fChecked, fQueued, fWithdrawn;
    std::vector<float> fProgressSeen;
    int16_t fCheckAnswer = 0;

private:
    tBody fBody;
    CProgressBackground fProgress;
};

// A manager whose threads the test plays. Its StartThread answers fStartAnswer and starts
// nothing; at the end it announces the end of every "thread" so that the servers' destructors
// return.
class CManualTaskManager : public CTaskManagerMac {
public:
    ~CManualTaskManager() override
    {
        for (CTask* task : fStarted) {
            CThreadMessage ended(kMessageQuit);
            task->PostFromThread(ended);
        }
    }

    int32_t StartThread(CTask* task) override
    {
        if (fStartAnswer == 0)
            fStarted.push_back(task);
        return fStartAnswer;
    }

    int32_t fStartAnswer = 0;

private:
    std::vector<CTask*> fStarted;
};

// What a server's thread finds on its to-thread queue: the job of a run message, or null.
inline CTask* TakeRunMessage(CTask* server)
{
    CThreadMessage message;
    if (!server->ReceiveOnThread(message, false) || message.GetType() != kMessageRun)
        return nullptr;
    return reinterpret_cast<CTask*>(static_cast<uintptr_t>(message.GetPayload()));
}

// What a server's thread posts back.
inline void SendFinished(CTask* server, int32_t code)
{
    CThreadMessage message(kMessageRun);
    message.SetPayload(code);
    server->PostFromThread(message);
}

inline void SendText(CTask* server, int32_t payload, const char* text)
{
    CThreadMessage message(kMessageText);
    message.SetPayload(payload);
    message.SetText(text);
    server->PostFromThread(message);
}

// Opens once; every wait returns from then on.
class CGate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fOpen = true;
        fOpened.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fOpened.wait(lock, [this] { return fOpen; });
    }

private:
    std::mutex fMutex;
    std::condition_variable fOpened;
    bool fOpen = false;
};
