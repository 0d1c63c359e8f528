#pragma once
// A task manager whose processor count the test chooses and which counts the threads it starts.
#include "UTaskManagerMac.h"

#include <cstdint>

class CCountingTaskManager : public CTaskManagerMac {
public:
    explicit CCountingTaskManager(int16_t processors) : fProcessors(processors) {}
    int16_t GetProcessorCount() override { return fProcessors; }
    int32_t StartThread(CTask* task) override
    {
        ++fStarted;
        return CTaskManagerMac::StartThread(task);
    }
    int16_t fProcessors;
    int32_t fStarted = 0;
};
