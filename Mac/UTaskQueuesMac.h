#pragma once
// Work queues for two threads: the caller posts the abort and reads the progress, the computing
// thread posts the progress and polls the abort. Two platform queues of three-word entries are
// all they share.
#include "UTaskQueues.h"

#include <memory>

class CPlatformQueue;

class CTaskQueuesMac : public CTaskQueues {
public:
    // Makes the stop queue, then the progress queue; when either cannot be made, neither
    // exists, and the object reports nothing and never aborts.
    CTaskQueuesMac();
    ~CTaskQueuesMac() override;

    // Posts [1, 0, 0] on the stop queue.
    void Abort() override;
    // True once an entry whose first word is 1 has been taken from the stop queue; takes at
    // most one entry per call, without waiting.
    bool IsAborted() override;
    // Posts [packed, 0, 0] on the progress queue.
    void PostProgress(uint32_t packed) override;
    // Takes every entry waiting on the progress queue and keeps the last one's first word.
    uint32_t GetPacked() override;

    bool HasQueues() const { return fStopQueue && fProgressQueue; }

private:
    std::unique_ptr<CPlatformQueue> fStopQueue;
    std::unique_ptr<CPlatformQueue> fProgressQueue;
    bool fStopped = false;
};
