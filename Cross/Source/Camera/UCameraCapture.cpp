#include "UCameraCapture.h"

#include "UCamera.h"
#include "URawCaptureInfo.h"
#include "URawTiffHeader.h"
#include "UStreamFactory.h"
#include "UWorkerTasks.h"

#include <memory>

struct CCamera::sRawDataJob {
    sRawWriteInfo fJob;
    std::unique_ptr<CReplacingStream> fClaim;
    CFileSpec fFinal;
};

void CCamera::sRawDataJobDeleter::operator()(sRawDataJob* job) const
{
    delete job;
}

void CCamera::WriteKV(CRawImageFile*) {}

int32_t CCamera::WriteKV(const CFileSpec&, int32_t)
{
    fPendingJobId = 0;
    return kNoManagerWrite;
}

int32_t CCamera::FinishCaptureFile(CCaptureInfo&, CProgressRelay*, int32_t, int32_t, bool)
{
    return -23;
}

uint32_t* CCamera::SafeBuffer(int32_t)
{
    return nullptr;
}

bool CCamera::ApplyCaptureRecord(const CRawCaptureInfo&, uint16_t**, bool)
{
    return false;
}

bool CCamera::StorePreviewGains(CRawImageFile*)
{
    return false;
}

void CCamera::AwaitRawDataWriter() {}

void CCamera::EndRawDataWriter() {}

int32_t SwapBytes16(uint16_t value)
{
    return int16_t(uint16_t((value >> 8) | (value << 8)));
}

void SwapBytes16Array(uint16_t*, int32_t) {}

int32_t MakeRGBThumbnail(uint8_t*, const void*, int32_t, int32_t, int32_t, int32_t)
{
    return 0;
}

bool AppendSwappedPreviewData(CRawImageFile*, uint8_t*, uint32_t, uint32_t&, uint32_t)
{
    return true;
}

void SetCropGeometryFromFile(sRawCrop&, CRawImageFile*) {}

bool FitCropToImage(sRawCrop&, CXRect&, CRawImageFile*, int32_t)
{
    return false;
}

void GetLensCorrectionMargin(sRawCrop&, CRawImageFile*, int32_t&, const sLensMarginRequest&, CLensInfo&, const double*)
{
}

uint16_t GetStoredShotFlags(CImageFileDirectory*)
{
    return 0;
}

bool SetStoredShotFlags(CRawImageFile*, uint16_t)
{
    return false;
}
