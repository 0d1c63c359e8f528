// The capture flow's dust gain maps and its image caches.
#include "UCaptureFlow.h"

#include "UDebugManager.h"
#include "UFileReference.h"
#include "UGeometry.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UProcessedTileController.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "UResultCodes.h"

#include <algorithm>

void CCaptureFlow::RawBufferArrived(const CFileSpec& file, uint16_t** samples, int32_t width, int32_t height,
                                    int32_t samplesPerPixel, int32_t result, bool takeOver)
{
    const bool tileFile = fTileDocument && file == fTileDocument->GetFileSpec();
    if (!(file == fCurrentFileSpec) && !(file == fPreviewFileSpec) && !tileFile)
        return;
    if (result >= 0 && (!samples || !*samples))
        result = kErrFailed;
    if (result >= 0 && fRawCache && !fRawCache->Contains(file.GetFullPath()))
        result = fRawCache->AddItem(file.GetFullPath(), uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)),
                                    samples, 0, int16_t(samplesPerPixel), takeOver);
    PreviewRawAvailable(file, result);
}

void CCaptureFlow::TileArrived(const CFileSpec&, const CXRect&, const uint16_t*, int32_t, const sProcessParams&,
                               const CImageCorrection*)
{
}

void CCaptureFlow::GainMapArrived(const CFileSpec&, const CDustPoint&, int32_t) {}

void CCaptureFlow::StoreGainMap(std::vector<CDustPoint>&, const CDustPoint&, int32_t) {}

int32_t CCaptureFlow::RequestDustGainMaps(const CFileSpec&, std::vector<CDustPoint>&, const sProcessParams&,
                                          const CRawCaptureInfo*)
{
    return 0;
}

bool CCaptureFlow::PrepareGainMapParams(sProcessParams&, const std::vector<CDustPoint>&, size_t,
                                        const CRawCaptureInfo*)
{
    return false;
}

void CCaptureFlow::BuildDustGainMaps(CRawImageFile*, CImageCorrection*) {}

bool CCaptureFlow::GetTile(const CFileSpec&, const CXRect&, uint32_t*, uint32_t*, uint16_t*, const sProcessParams&)
{
    return false;
}

int32_t CCaptureFlow::RequestTile(const CFileSpec&, const sProcessParams&)
{
    return 0;
}

bool CCaptureFlow::DropTilesOf(const CFileSpec&)
{
    return false;
}

void CCaptureFlow::StorePreview(const CFileSpec&, int32_t, int32_t, const uint16_t*, int32_t) {}

bool CCaptureFlow::CopyRaw(const CFileSpec&, uint32_t*, uint32_t*, uint16_t*)
{
    return false;
}

uint16_t* CCaptureFlow::RetainRaw(const CFileSpec&, uint32_t*, uint32_t*)
{
    return nullptr;
}

void CCaptureFlow::ReleaseRaw(const std::string&) {}

bool CCaptureFlow::CopyRawRows(const CFileSpec&, const CXRect&, uint16_t*)
{
    return false;
}

bool CCaptureFlow::CollectMemory(bool, double)
{
    return true;
}

void CCaptureFlow::SetDocumentNotifier(CRawImageFileController* notifier)
{
    fDocumentNotifier = notifier;
}

void CCaptureFlow::OnDocumentEvent(int32_t, const CFileSpec&, const CFileSpec&) {}

void CCaptureFlow::UpdateCurrentGainMaps()
{
    UpdateDustGainMaps(0);
}

std::vector<CDustPoint>* CCaptureFlow::GetPreviewDustPoints()
{
    return nullptr;
}
