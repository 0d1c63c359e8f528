#include "UCaptureManager.h"

#include "UCameraData.h"
#include "URawTiffHeader.h"

CRemoteCapture::CRemoteCapture() = default;

CRemoteCapture::~CRemoteCapture()
{
    delete fHeader;
    delete fConverter;
}

bool CRemoteCapture::CreateTasks(CCaptureManager* manager) { return false; }
bool CRemoteCapture::Start(int32_t id, uint32_t now) { return false; }
bool CRemoteCapture::IsReady(uint32_t now) { return fReady.load(); }
void CRemoteCapture::Release(uint32_t now) {}
bool CRemoteCapture::AwaitCompressorTask(int32_t* length) { return false; }
void CRemoteCapture::SetBuffers(uint8_t* source, int32_t sourceSize, uint16_t* temporary, int32_t temporaryCount) {}
bool CRemoteCapture::FreePreAllocated() { return false; }
bool CRemoteCapture::SourceBuffer(uint8_t** buffer, int32_t* size) { return false; }
uint16_t* CRemoteCapture::TemporaryBuffer() { return nullptr; }
void CRemoteCapture::SetTemporaryCount(int32_t count) {}
void CRemoteCapture::Reset() {}
CRawTiffHeader* CRemoteCapture::TakeHeader()
{
    CRawTiffHeader* header = fHeader;
    fHeader = nullptr;
    return header;
}
void CRemoteCapture::SetCameraData(CCameraData* converter)
{
    if (converter != fConverter)
        delete fConverter;
    fConverter = converter;
}
void CRemoteCapture::Retire(void* buffer) {}
void CRemoteCapture::FreeRetired() {}
void CRemoteCapture::LogWhileReading(const char* what) const {}

CCaptureManager::CCaptureManager(CCaptureFetcher* fetcher, int32_t slotCount, CTaskManager* taskManager,
                                 tTimeSource clock, CCameraMemory* cameraMemory, CCaptureTimingLog* timingLog)
    : fFetcher(fetcher), fTaskManager(taskManager), fCameraMemory(cameraMemory), fTimingLog(timingLog), fClock(clock)
{
}

CCaptureManager::~CCaptureManager() = default;

void CCaptureManager::CaptureAvailable(CProgress* progress, bool fromCapture) {}
bool CCaptureManager::CaptureReady(int32_t* id) { return false; }
int32_t CCaptureManager::First() { return -1; }
bool CCaptureManager::InstantPreviewAvailable(int32_t request, int32_t after) { return false; }
bool CCaptureManager::HasOtherWork(int32_t slot) { return false; }
bool CCaptureManager::GetStatistics(char* text, int32_t size) { return false; }
void CCaptureManager::ResetStatistics() {}
int32_t CCaptureManager::HighestSlotId() { return -1; }
int32_t CCaptureManager::PendingCount(CCameraHW* device, bool force, int32_t* milliseconds) { return 0; }
void CCaptureManager::FreeSpareBuffers(int32_t width, int32_t height) {}
void CCaptureManager::ResetSlots(bool flag) {}
bool CCaptureManager::IsCompressionBuffer(const void* buffer) { return false; }
void CCaptureManager::RunCapture(CRemoteCapture* slot) {}
uint32_t CCaptureManager::CaptureSize(int32_t width, int32_t height)
{
    return uint32_t(width) * uint32_t(height * 5 / 4) * 2;
}
int32_t CCaptureManager::MetaData(CRemoteCapture* slot, CCameraData** converter) { return -1; }
int32_t CCaptureManager::ReadCapture(CRemoteCapture* slot, CCameraData* converter) { return -1; }
uint8_t* CCaptureManager::CompressionBuffer(CRemoteCapture* slot, uint32_t* size) { return nullptr; }
void CCaptureManager::FreeCompressionBuffer(const void* buffer) {}
void CCaptureManager::EndWriter() {}
