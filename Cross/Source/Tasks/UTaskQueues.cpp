#include "UTaskQueues.h"

#include "UProgress.h"

CTaskQueues::CTaskQueues(CProgress* progress) : fProgress(progress)
{
}

CTaskQueues::~CTaskQueues() = default;

void CTaskQueues::Abort()
{
}

bool CTaskQueues::IsAborted()
{
    return fProgress && fProgress->IsCancelled();
}

// The cancel query lets a progress object on the main thread run its event pump. A computation
// without steps has no fraction to show.
void CTaskQueues::PostProgress(uint32_t packed)
{
    if (!fProgress)
        return;
    const uint16_t done = uint16_t(packed & 0xFFFF), total = uint16_t(packed >> 16);
    if (total != 0)
        fProgress->SetFraction(double(done) / double(total));
    fProgress->IsCancelled();
}

uint32_t CTaskQueues::GetPacked()
{
    return fLastPosted;
}

void CTaskQueues::SetTotal(uint16_t total)
{
    fTotal = total;
    fSpan = total;
    fBase = 0;
}

// A negative count would spill into the total's half of the packed value; it counts as none.
void CTaskQueues::ReportProgress(int32_t steps)
{
    int32_t done = int32_t(fBase) + steps;
    if (done > int32_t(fTotal))
        done = fTotal;
    if (done < 0)
        done = 0;
    const uint32_t packed = Pack(uint16_t(done), fTotal);
    if (packed == fLastPosted)
        return;
    fLastPosted = packed;
    PostProgress(packed);
}

void CTaskQueues::SetDone(uint16_t steps)
{
    fBase = steps;
}

void CTaskQueues::SetRange(uint16_t first, uint16_t last)
{
    fBase = first;
    fSpan = uint16_t(last - first);
    ReportProgress(0);
}

void CTaskQueues::GetProgress(uint16_t& done, uint16_t& total)
{
    fLastRead = GetPacked();
    done = uint16_t(fLastRead & 0xFFFF);
    total = uint16_t(fLastRead >> 16);
}
