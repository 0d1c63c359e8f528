/*
 * Carries an abort one way and progress the other between two threads, over a pair of platform
 * queues that exist together or not at all.
 */
#include "UTaskQueuesMac.h"

#include "UPlatformQueue.h"

#include <new>

CTaskQueuesMac::CTaskQueuesMac()
    : CTaskQueues(nullptr), fStopQueue(new (std::nothrow) CPlatformQueue),
      fProgressQueue(fStopQueue ? new (std::nothrow) CPlatformQueue : nullptr)
{
    if (!fProgressQueue)
        fStopQueue.reset();
}

CTaskQueuesMac::~CTaskQueuesMac() = default;

void CTaskQueuesMac::Abort()
{
    if (fStopQueue)
        fStopQueue->Post({1, 0, 0});
}

bool CTaskQueuesMac::IsAborted()
{
    // The abort is latched in fStopped, because Receive takes the entry off the queue and a later
    // poll would find nothing.
    if (fStopped || !fStopQueue)
        return fStopped;
    CPlatformQueue::tEntry entry;
    if (fStopQueue->Receive(entry, 0) && entry[0] == 1)
        fStopped = true;
    return fStopped;
}

void CTaskQueuesMac::PostProgress(uint32_t packed)
{
    if (fProgressQueue)
        fProgressQueue->Post({packed, 0, 0});
}

uint32_t CTaskQueuesMac::GetPacked()
{
    CPlatformQueue::tEntry entry;
    while (fProgressQueue && fProgressQueue->Receive(entry, 0))
        fLastRead = uint32_t(entry[0]);
    return fLastRead;
}
