#include "UCaptureFetcher.h"

#include "UCaptureData.h"
#include "UDebugManager.h"

sHardwareReader::sHardwareReader(CCameraHW* device, uint8_t* buffer, int32_t total, int32_t parameter)
    : fDevice(device), fBuffer(buffer), fTotal(total), fParameter(parameter)
{
}

int32_t sHardwareReader::ReadFirstBlock()
{
    return 0;
}

bool sHardwareReader::ReadNextBlock()
{
    return true;
}

void sHardwareReader::FreeHardwareReader()
{
    delete[] fBuffer;
    fBuffer = nullptr;
}

CCaptureFetcher::CCaptureFetcher(CCameraHW* device, CTaskManager* taskManager)
    : fDevice(device), fTaskManager(taskManager)
{
}

CCaptureFetcher::~CCaptureFetcher() = default;

void CCaptureFetcher::ReleaseBuffer(CCaptureData* capture) {}

bool CCaptureFetcher::CanFetchMore()
{
    return true;
}

bool CCaptureFetcher::CanDecompress()
{
    return false;
}

bool CCaptureFetcher::ReadBlockFromHardware(int32_t id)
{
    return true;
}

CCaptureData* CCaptureFetcher::CreateNewCaptureData(int32_t id, const uint8_t* header, int32_t length,
                                                    CCaptureHeader* parsed)
{
    return nullptr;
}

void CCaptureFetcher::OnCaptureDone(int32_t id, CCaptureData* capture) {}

int32_t CCaptureFetcher::NextFetch()
{
    fFetchId = -1;
    return 0;
}

void CCaptureFetcher::MarkFetched()
{
    fFetchId = -1;
}

bool CCaptureFetcher::MoreCapturesPending(int32_t* pending)
{
    return false;
}

void CCaptureFetcher::DeleteCapture(int32_t id)
{
    DebugLog("Could not delete cd for id %d", id);
}

CCaptureData* CCaptureFetcher::CaptureDataForID(int32_t id)
{
    return nullptr;
}

int32_t CCaptureFetcher::ReadCaptureData(int32_t id, uint8_t* destination, int32_t maximum, bool* endOfData,
                                         bool* decodeError)
{
    if (endOfData)
        *endOfData = false;
    if (decodeError)
        *decodeError = false;
    return 0;
}

uint8_t* CCaptureFetcher::GetCaptureBuffer(int32_t id, int32_t* length) { return nullptr; }
bool CCaptureFetcher::IsDecompressing(int32_t id) { return false; }
int32_t CCaptureFetcher::NextAvailableCapture(int32_t after, char* trace, int32_t traceSize) { return -1; }
int32_t CCaptureFetcher::FindPreviewCapture(int32_t id, bool acceptWithoutPreview, bool locked, char* trace,
                                            int32_t traceSize)
{
    return -1;
}
int32_t CCaptureFetcher::FindInstantPreview(int32_t after) { return -1; }
int32_t CCaptureFetcher::NextPendingCapture(bool mark) { return -1; }
int32_t CCaptureFetcher::CountCaptures(bool all) { return 0; }
int32_t CCaptureFetcher::CountCompleteAfter(int32_t* id) { return 0; }
int32_t CCaptureFetcher::FirstCompleteInMemory() { return 0; }
int32_t CCaptureFetcher::FirstCompleteCapture() { return 0; }
int32_t CCaptureFetcher::CountCapturesHoldingData() { return 0; }
bool CCaptureFetcher::IsDeviceConnected() { return false; }
void CCaptureFetcher::ReleaseCaptures(int32_t id, int32_t olderThan) {}
void CCaptureFetcher::KeepSpareBuffer(CCaptureData* capture) {}
uint32_t CCaptureFetcher::PreAllocateCaptures(int32_t count, uint32_t size) { return 0; }
int32_t CCaptureFetcher::FindFreeSlot(uint32_t size) { return -1; }
bool CCaptureFetcher::IsSlotBuffer(const uint8_t* buffer) { return false; }
bool CCaptureFetcher::StartFetch(sHardwareReader* reader) { return false; }
bool CCaptureFetcher::IsFetchBusy() { return fFetchBusy; }
bool CCaptureFetcher::RequestBurstCapture() { return false; }
bool CCaptureFetcher::AddHeader(const uint8_t* block, int32_t length, bool hasPreview) { return false; }
void CCaptureFetcher::WaitForDevice() {}
int32_t CCaptureFetcher::StartTetheredFetch() { return 0; }
uint8_t* CCaptureFetcher::BlockHalf(int32_t half) const { return fBlockBuffer ? fBlockBuffer + (half ? fMaxBlock : 0) : nullptr; }
void CCaptureFetcher::FreeSlots() {}
