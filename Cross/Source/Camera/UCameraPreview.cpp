// The controller's capture previews: a back's preview of each capture inserted into the raw
// buffer's preview, the choice of the next preview from the fetcher and the capture manager, the
// preview target and size the workflow sets, and the link to the live-video processor.
#include "UCamera.h"

#include "UCaptureHeader.h"
#include "URawHardwarePreview.h"
#include "URawTiffHeader.h"
#include "UVideoCamera.h"

void sPreviewRelayDeleter::operator()(CCameraProxyHelper*) const {}

void CCamera::ShowPreview(const CCaptureSettings*, int32_t, const uint8_t*, const uint16_t*, sHardwarePreview*, bool) {}
void CCamera::ShowPreviewStep1(const CCaptureSettings*, int32_t, const uint8_t*, const uint16_t*, sHardwarePreview&) {}
void CCamera::InsertPreview(sHardwarePreview&, bool) {}
void CCamera::ShowCFShotPreview(const uint8_t*, uint32_t) {}
int32_t CCamera::ShowFetchedPreviews(char*, int32_t, bool) { return 0; }
int32_t CCamera::ShowNextFetchedPreview() { return 0; }
void CCamera::ShowPendingPreview(sHardwarePreview&) {}
void CCamera::InvalidatePreview() {}
void CCamera::SetCFShotMetadata(const CRawTiffIFD*) {}
void CCamera::SetPreviewTarget(tRawPreviewCallback, void*, int32_t, int32_t) {}
bool CCamera::SetPreviewSize(int32_t, int32_t) { return false; }
void CCamera::GetPreviewArea(int32_t& width, int32_t& height) const { width = height = 0; }
CVideoCameraInterface* CCamera::GetLiveVideo(bool) { return fLiveVideo.get(); }
bool CCamera::IsLiveVideoRunning() const { return fLiveVideo && fLiveVideo->IsRunning(); }
CCameraProxyHelper* CCamera::GetPreviewRelay(bool, bool) { return nullptr; }
void CCamera::DestroyPreviewRecord(sHardwarePreview&) {}
