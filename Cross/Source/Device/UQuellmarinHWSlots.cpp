#include "UQuellmarinHW.h"

// The image slot table and remote exposures: placeholders until the slot table lands.

void CQuellmarinHW::ClearImageTable()
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    fSlots = sImageSlotTable();
}

bool CQuellmarinHW::TranslateSystemMemory(sSlotRecord*)
{
    return false;
}

bool CQuellmarinHW::PollForRemoteExposures(bool, int32_t* count)
{
    if (count)
        *count = 0;
    return false;
}

void CQuellmarinHW::NextRemote(int32_t)
{
}

int32_t CQuellmarinHW::GetNextRemoteImageId()
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    return fSlots.fEntries[0].fImageId;
}

bool CQuellmarinHW::GetCurrentMemorySlotState(sImageSlotEntry*)
{
    return false;
}

int32_t CQuellmarinHW::CountRemoteImages(bool, int32_t*, int32_t* remainingTime)
{
    if (remainingTime)
        *remainingTime = 0;
    return 0;
}

bool CQuellmarinHW::HasPendingRemoteCapture()
{
    return false;
}

int32_t CQuellmarinHW::GetImageSlotCount()
{
    return 0;
}

bool CQuellmarinHW::DiscardImage(int32_t)
{
    return false;
}

void CQuellmarinHW::DiscardPendingImages()
{
}

void CQuellmarinHW::ReleaseBuffers()
{
}

int32_t CQuellmarinHW::ResetCaptureMode()
{
    return -2;
}

int32_t CQuellmarinHW::TakePictureFromCamera()
{
    return -8;
}

bool CQuellmarinHW::CanReleaseFromHost()
{
    return false;
}

void CQuellmarinHW::SetRemoteCapture(uint8_t value)
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    fPollRecord.fRemoteCapture = value;
    if (!value)
        fPictureReady = 0;
}

int32_t CQuellmarinHW::SendSlotCommand(bool, int32_t)
{
    return -8;
}

bool CQuellmarinHW::ReadFirstSlotRecord(sSlotRecord*, bool*)
{
    return false;
}

void CQuellmarinHW::AddSlotEntry(int32_t, int32_t, const sSlotRecord&, bool)
{
}

sImageSlotTable CQuellmarinHW::GetImageTable() const
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    return fSlots;
}
