// Reading a card back's shots: the header in front of the samples, the samples block by block
// into the raw plane, or the whole shot through the conversion with the back calibration.
#include "UCamera.h"

#include "UCameraHW.h"
#include "UCaptureFetcher.h"

bool CCamera::ReadsFromFetcher() const
{
    return fCaptureFetcher && fHW && fHW->GetConnectionMode(false) == 1 && fCameraState == 1;
}

bool CCamera::MetaDataFromMorvaneCF(bool, int32_t&, int32_t&, int32_t&, int32_t&, int32_t&, int32_t&, uint64_t&,
                                    uint32_t&, bool, uint8_t*)
{
    return false;
}

int32_t CCamera::ReadMorvaneCFShot(int32_t, int32_t, int32_t, uint32_t, CStreamedShotCorrection*, CMultiShot*, bool,
                                   const uint8_t*, CStream*, uint16_t*, int32_t, CProgress*)
{
    return -1;
}

int32_t CCamera::ReadMorvaneCFShot2(CMorvaneCFCalibration*, int32_t, bool, CProgress*)
{
    return -1;
}

void CCamera::ReserveNextCaptureBuffer() {}
